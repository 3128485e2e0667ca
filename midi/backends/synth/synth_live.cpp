// The built-in synthesizer on the machine's audio output, in real time.
#include <string>
#include <thread>

#include "backends.h"
#include "error_text.h"
#include "synth_engine.h"

namespace {

// Tried in this order; the first that starts is used. PipeWire serves
// PulseAudio clients, so "pulseaudio" reaches both desktop sound servers.
// (SDL2 would need the program to start SDL's audio first, and reaches the
// same servers.)
constexpr const char* audioDrivers[] = {"pulseaudio", "alsa", "jack", "oss"};

struct DriverDeleter {
  void operator()(fluid_audio_driver_t* d) const { delete_fluid_audio_driver(d); }
};

class LiveSynthOutput final : public OutputBackend {
 public:
  SynthEngine engine;
  std::unique_ptr<fluid_audio_driver_t, DriverDeleter> driver;  // declared last: stopped first
  std::string driverName;

  bool realTime() const override { return true; }
  std::string name() const override { return "the built-in synthesizer (" + driverName + " audio)"; }
  MidiResult send(std::uint32_t message, std::uint64_t) override { return synthSend(engine.synth.get(), message); }

  // Let the last note ring out so that the tune does not end in a click.
  MidiResult finish(std::uint64_t) override {
    ringOutAndStop(2000);
    return midiOk;
  }

  // The released notes fade for a moment, as they would on a device.
  void abandon() override { ringOutAndStop(300); }

 private:
  void ringOutAndStop(int limitMs) {
    for (int waited = 0; waited < limitMs && !synthIsSilent(engine.synth.get()); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    driver.reset();
  }
};

bool claimsSynth(std::string_view choice) { return choice == "synth"; }

MidiResult openLiveSynth(std::string_view, std::unique_ptr<OutputBackend>& output) {
#ifdef PLINKOTONE_WITH_ALSA
  quietAlsaLibrary();
#endif
  auto live = std::make_unique<LiveSynthOutput>();
  const MidiResult created = createSynth(live->engine);
  if (created != midiOk) return created;
  std::string tried;
  for (const char* name : audioDrivers) {
    clearSynthLog();
    fluid_settings_setstr(live->engine.settings.get(), "audio.driver", name);
    live->driver.reset(new_fluid_audio_driver(live->engine.settings.get(), live->engine.synth.get()));
    if (live->driver) {
      live->driverName = name;
      output = std::move(live);
      return midiOk;
    }
    const std::string reason = lastSynthLogError();
    tried += std::string(tried.empty() ? "" : "; ") + name + (reason.empty() ? "" : " (" + reason + ")");
  }
  return failWith(midiNoDevice, "No audio output for the built-in synthesizer; tried " + tried +
                                    ". To render instead, set PLINKOTONE_OUTPUT to a .wav, .flac or .ogg file");
}

}  // namespace

const BackendDescriptor synthBackend = {"built-in synthesizer", "synth (the built-in synthesizer on the audio output)",
                                        claimsSynth, openLiveSynth, 2};
