// The built-in synthesizer on the machine's audio output, in real time.
//
// Messages are timed in the audio stream's own clock, as in a file render:
// the playback hands each message with its time to the audio thread, which
// applies it at its sample (the playback time x 441 frames, after a fixed
// start-up latency) while it renders. Where a message falls in the sound
// then never depends on when the playback thread woke up or on how much audio
// the driver had buffered at that moment.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "backends.h"
#include "console.h"
#include "error_text.h"
#include "playback_services.h"
#include "synth_engine.h"

namespace {

// Tried in this order; the first that starts is used. PipeWire serves
// PulseAudio clients, so "pulseaudio" reaches both desktop sound servers.
// (SDL2 would need the program to start SDL's audio first, and reaches the
// same servers.)
constexpr const char* audioDrivers[] = {"pulseaudio", "alsa", "jack", "oss"};

// A tune player has no one playing along: latency does not matter, and an
// underrun is a gap in the sound. Two periods of 2048 frames (46 ms each,
// 93 ms in all) ride out a loaded desktop's scheduling hiccups. (PulseAudio
// keeps one period buffered and the driver renders the next; JACK runs at
// its own period.)
constexpr int periodFrames = 2048;
constexpr int periodCount = 2;
// Each message sounds this long after its playback time: the whole buffer
// that the driver may have rendered ahead, and a period more for the
// playback thread's own lateness. A message that still comes too late is
// applied at the start of the next block.
constexpr std::uint64_t latencyFrames = periodFrames * (periodCount + 1);
// FluidSynth starts notes on 64-frame blocks; starting the tune on one puts
// every note on the same frame as in a file render.
constexpr std::uint64_t synthBlockFrames = 64;
constexpr const char* jackClientName = "Plinkotone";
constexpr auto stalledStream = std::chrono::seconds(5);
constexpr std::uint64_t interruptRingOutFrames = synthSampleRate * 3 / 10;  // released notes fade 0.3 s

struct DriverDeleter {
  void operator()(fluid_audio_driver_t* d) const { delete_fluid_audio_driver(d); }
};

// Single producer (the playback thread), single consumer (the audio thread),
// no locks: the audio thread must never wait for the playback.
class TimedMessageQueue {
 public:
  struct Entry {
    std::uint64_t frame;
    std::uint32_t message;
  };

  bool push(const Entry& entry) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == capacity) return false;
    entries_[tail % capacity] = entry;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  const Entry* front() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    return head == tail_.load(std::memory_order_acquire) ? nullptr : &entries_[head % capacity];
  }

  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  bool empty() const { return front() == nullptr; }

 private:
  // A tune sends its messages in real time, so a few hundred milliseconds'
  // worth are ever waiting; a chord has at most nine notes.
  static constexpr std::size_t capacity = 4096;
  Entry entries_[capacity];
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

bool isStrike(std::uint32_t message) { return (statusOf(message) & 0xF0) == 0x90 && data2Of(message) != 0; }

class LiveSynthOutput final : public OutputBackend {
 public:
  SynthEngine engine;
  std::unique_ptr<fluid_audio_driver_t, DriverDeleter> driver;
  std::string driverName;
  std::string links;  // on JACK: the ports that its outputs feed
  bool askRealTimeForAudioThread = false;

  // The driver's thread renders from the queue below: stop it first.
  ~LiveSynthOutput() override { driver.reset(); }

  bool realTime() const override { return true; }
  // A message sounds on its frame as long as it comes within the period of
  // latency kept for the playback's own lateness.
  std::int64_t timingSlackNanos() const override {
    return static_cast<std::int64_t>(periodFrames) * 1'000'000'000 / synthSampleRate;
  }
  std::string name() const override {
    return "the built-in synthesizer (" + driverName + " audio" + (links.empty() ? "" : ", to " + links) + ")";
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    if (!started_) {
      // The tune's first frame: what the driver has rendered so far, the
      // latency, then the next block of the synthesizer.
      const std::uint64_t earliest = rendered_.load(std::memory_order_acquire) + latencyFrames;
      startFrame_ = (earliest + synthBlockFrames - 1) / synthBlockFrames * synthBlockFrames;
      started_ = true;
    }
    // The program change goes out before any note and may be refused: it is
    // applied here, where a refusal can be reported.
    if ((statusOf(message) & 0xF0) == 0xC0) return synthSend(engine.synth.get(), message);
    if (!queue_.push({startFrame_ + unit * framesPerUnit, message}))
      return failWith(midiError, "The built-in synthesizer has fallen behind: its audio output has stopped");
    return midiOk;
  }

  // The tune ends once its last message has been rendered and the last note
  // has rung out (at most 2 s), counted in the stream's own frames.
  MidiResult finish(std::uint64_t unit) override {
    const std::uint64_t end = startFrame_ + unit * framesPerUnit;
    const bool played = waitForFrame(end, [] { return false; });
    if (played) ringOut(end + maxTailFrames);
    driver.reset();
    if (!played)
      return failWith(midiError, "The built-in synthesizer's audio output (" + driverName + ") stopped before the tune ended");
    return midiOk;
  }

  // Interrupted: the releases just sent sound at once, the strikes still
  // waiting are dropped, and the released notes fade for a moment.
  void abandon() override {
    dropStrikes_.store(true, std::memory_order_release);
    applyQueuedNow();
    ringOut(rendered_.load(std::memory_order_acquire) + interruptRingOutFrames);
    driver.reset();
  }

  // Paused: the releases just sent are rendered before the program stops.
  void flush() override { applyQueuedNow(); }

  // The driver's thread asks for each block of audio here.
  static int renderBlock(void* data, int frames, int nfx, float* fx[], int nout, float* out[]) {
    static_cast<LiveSynthOutput*>(data)->render(frames, nfx, fx, nout, out);
    return FLUID_OK;
  }

 private:
  void render(int frames, int nfx, float* fx[], int nout, float* out[]) {
    if (!audioThreadSetUp_) {
      audioThreadSetUp_ = true;
      if (askRealTimeForAudioThread) beginRealTimePriority();
    }
    const std::uint64_t first = rendered_.load(std::memory_order_relaxed);
    const std::uint64_t end = first + static_cast<std::uint64_t>(frames);
    const bool now = applyNow_.load(std::memory_order_acquire);
    const bool dropStrikes = dropStrikes_.load(std::memory_order_acquire);
    int done = 0;
    for (const TimedMessageQueue::Entry* next; (next = queue_.front()) != nullptr;) {
      if (!now && next->frame >= end) break;
      if (!now && next->frame > first + static_cast<std::uint64_t>(done)) {
        const int upTo = static_cast<int>(next->frame - first);
        process(done, upTo - done, nfx, fx, nout, out);
        done = upTo;
      }
      if (!(dropStrikes && isStrike(next->message))) synthSend(engine.synth.get(), next->message);
      queue_.pop();
    }
    if (now) applyNow_.store(false, std::memory_order_release);
    process(done, frames - done, nfx, fx, nout, out);
    rendered_.store(end, std::memory_order_release);
  }

  void process(int offset, int frames, int nfx, float* fx[], int nout, float* out[]) {
    if (frames <= 0) return;
    constexpr int maxBuffers = 32;
    float* fxAt[maxBuffers];
    float* outAt[maxBuffers];
    nfx = std::min(nfx, maxBuffers);
    nout = std::min(nout, maxBuffers);
    for (int k = 0; k < nfx; ++k) fxAt[k] = fx[k] + offset;
    for (int k = 0; k < nout; ++k) outAt[k] = out[k] + offset;
    fluid_synth_process(engine.synth.get(), frames, nfx, nfx > 0 ? fxAt : nullptr, nout, outAt);
  }

  // Has the audio thread apply everything queued at its next block, and
  // waits for that block (a period or two; no longer, so that a stalled
  // stream does not hold up Ctrl-C or Ctrl-Z: the messages are applied
  // whenever it moves again).
  void applyQueuedNow() {
    applyNow_.store(true, std::memory_order_release);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (applyNow_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waits until the stream has rendered `frame`, or `enough` says so. False
  // when the stream stopped moving: a sound server that has gone. (An idle
  // PulseAudio null sink takes more than a second to start a new stream, so
  // a short stall is no failure.)
  template <typename Enough>
  bool waitForFrame(std::uint64_t frame, Enough enough) {
    std::uint64_t seen = rendered_.load(std::memory_order_acquire);
    auto lastMove = std::chrono::steady_clock::now();
    while (seen < frame && !enough()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::uint64_t now = rendered_.load(std::memory_order_acquire);
      if (now != seen) {
        seen = now;
        lastMove = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastMove > stalledStream) {
        return false;
      }
    }
    return true;
  }

  // Renders on until the synthesizer falls silent (or `limit`), then one
  // buffer more, so that the quiet end of the release still reaches the
  // speakers before the stream is closed.
  void ringOut(std::uint64_t limit) {
    waitForFrame(limit, [this] { return synthIsSilent(engine.synth.get()); });
    waitForFrame(rendered_.load(std::memory_order_acquire) + periodFrames * periodCount, [] { return false; });
  }

  TimedMessageQueue queue_;
  std::atomic<std::uint64_t> rendered_{0};  // frames the audio thread has rendered
  std::atomic<bool> applyNow_{false};
  std::atomic<bool> dropStrikes_{false};
  bool audioThreadSetUp_ = false;  // touched by the audio thread only
  bool started_ = false;
  std::uint64_t startFrame_ = 0;
};

bool claimsSynth(std::string_view choice) { return choice == "synth"; }

MidiResult openLiveSynth(std::string_view, std::unique_ptr<OutputBackend>& output) {
#ifdef PLINKOTONE_WITH_ALSA
  quietAlsaLibrary();
#endif
  auto live = std::make_unique<LiveSynthOutput>();
  const MidiResult created = createSynth(live->engine);
  if (created != midiOk) return created;
  fluid_settings_t* settings = live->engine.settings.get();
  fluid_settings_setint(settings, "audio.period-size", periodFrames);
  fluid_settings_setint(settings, "audio.periods", periodCount);
  // FluidSynth would ask for priority 60, above the sound servers'; the
  // audio thread asks for the playback's modest one itself.
  fluid_settings_setint(settings, "audio.realtime-prio", 0);
  // On JACK: named as the program, and heard on the server's speakers.
  fluid_settings_setstr(settings, "audio.jack.id", jackClientName);
  fluid_settings_setint(settings, "audio.jack.autoconnect", 1);
  std::string tried;
  for (const char* name : audioDrivers) {
    clearSynthLog();
    fluid_settings_setstr(settings, "audio.driver", name);
    // JACK's process thread is the server's to schedule.
    live->askRealTimeForAudioThread = std::string_view(name) != "jack";
    live->driver.reset(new_fluid_audio_driver2(settings, LiveSynthOutput::renderBlock, live.get()));
    if (live->driver) {
      live->driverName = name;
      if (live->driverName == "jack") {
        live->links = jackAudioConnections(jackClientName);
        if (live->links.empty())
          complain("the JACK server has no physical playback port: Plinkotone:left and Plinkotone:right are "
                   "connected to nothing (connect them with jack_connect)");
      }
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
                                        claimsSynth, openLiveSynth, 4};
