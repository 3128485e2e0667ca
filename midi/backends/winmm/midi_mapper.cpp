// Windows: the MIDI mapper, which forwards to the system's default MIDI
// output, through the platform's own MIDI functions. Its result codes and
// their texts are the system's.
#include <windows.h>
#include <mmsystem.h>

#include "backends.h"
#include "console.h"
#include "error_text.h"

namespace {

class MidiMapperOutput final : public OutputBackend {
 public:
  explicit MidiMapperOutput(HMIDIOUT handle) : handle_(handle) {}
  ~MidiMapperOutput() override { close(); }

  bool realTime() const override { return true; }
  std::string name() const override { return "the MIDI mapper"; }
  MidiResult send(std::uint32_t message, std::uint64_t) override { return midiOutShortMsg(handle_, message); }

  // The device's close result is not looked at: nothing is left unwritten.
  MidiResult finish(std::uint64_t) override {
    close();
    return midiOk;
  }
  void abandon() override { close(); }

 private:
  void close() {
    if (handle_ != nullptr) midiOutClose(handle_);
    handle_ = nullptr;
  }
  HMIDIOUT handle_;
};

bool claimsMapper(std::string_view choice) { return choice == "mapper"; }

MidiResult openMapper(std::string_view, std::unique_ptr<OutputBackend>& output) {
  // Some versions of the system fail the first open unless the devices have
  // been counted.
  midiOutGetNumDevs();
  HMIDIOUT handle = nullptr;
  const MMRESULT opened = midiOutOpen(&handle, MIDI_MAPPER, 0, 0, CALLBACK_NULL);
  if (opened == MMSYSERR_ALLOCATED) complain("another program holds the MIDI output; close it and try again");
  if (opened == MIDIERR_NODEVICE) {
    complain("this system has no MIDI output device; write a file instead, e.g. PLINKOTONE_OUTPUT=tune.mid");
  }
  if (opened != MMSYSERR_NOERROR) return opened;
  output = std::make_unique<MidiMapperOutput>(handle);
  return midiOk;
}

}  // namespace

MidiResult platformErrorText(MidiResult code, char* buffer, std::size_t size) {
  return midiOutGetErrorTextA(code, buffer, static_cast<UINT>(size));
}

const BackendDescriptor midiMapperBackend = {"MIDI mapper", "mapper (the system's default MIDI output)", claimsMapper,
                                             openMapper, 1};
