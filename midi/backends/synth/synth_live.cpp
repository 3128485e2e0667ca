// The built-in synthesizer on the machine's audio output, in real time.
//
// The tune is timed in the audio stream's own clock, as in a file render:
// each message's frame is fixed from the tune's first frame, at the stream's
// real sample rate, and the audio thread applies it on that frame while it
// renders. The playback hands the messages over a little ahead of their
// time, paced by the frames rendered so far (ownClock), never by the
// system's clock: a sound card whose crystal runs fast or slow, or a server
// at 48000 Hz, moves the whole tune with it.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_servers.h"
#include "backends.h"
#include "clocked_output.h"
#include "console.h"
#include "error_text.h"
#include "frame_core.h"
#include "library_lines.h"
#include "live_stream.h"
#include "playback_services.h"
#include "synth_engine.h"

namespace {

// The audio drivers are tried in the order of checkAudio below; the first
// that starts is used. PipeWire serves PulseAudio clients, so "pulseaudio"
// reaches both desktop sound servers. (SDL2 would need the program to start
// SDL's audio first, and reaches the same servers.)

// The synthesizer renders 2048 frames (46 ms) at a time, two periods on
// ALSA. On PulseAudio and PipeWire the program asks for 150 ms
// (PULSE_LATENCY_MSEC, unless the user set it) instead of FluidSynth's one
// period, at which a loaded desktop drops out: a tune player has no one
// playing along, so latency does not matter, a gap does.
constexpr int periodFrames = 2048;
constexpr int periodCount = 2;
constexpr const char* pulseLatencyMsec = "150";
// The stream as the desktop's volume control shows it.
constexpr const char* pulseStreamProperties =
    "application.name=Plinkotone media.name=Plinkotone media.role=music application.icon_name=audio-x-generic";
// The silence before the tune in a stream that starts with it, on
// PulseAudio (see tuneStartFrame); PipeWire's server does not rewind.
constexpr std::uint64_t pulseLeadInMsec = 30;
constexpr const char* jackClientName = "Plinkotone";
// An idle PulseAudio null sink takes more than a second to start a new
// stream: only a stream that stands still longer than this has stopped.
constexpr std::int64_t stalledStreamNanos = 5'000'000'000;
// How long Ctrl-C waits for a stream that stands still before the program
// leaves it (a sound server stopped with SIGSTOP, or hung).
constexpr std::int64_t stillStreamNanos = 150'000'000;
constexpr std::int64_t interruptRingOutNanos = 250'000'000;  // released notes fade this long
// The tail after the tune's last message rings out for at most 2 s.
constexpr std::uint64_t tailUnits = 200;

struct DriverDeleter {
  void operator()(fluid_audio_driver_t* d) const { delete_fluid_audio_driver(d); }
};

// libpulse reads these when the stream connects; FluidSynth's driver names
// the stream "FluidSynth output" of the application "FluidSynth", and
// PULSE_PROP_OVERRIDE replaces what the application itself set. A user's
// own overrides come after the program's, and win.
void nameThePulseStream() {
  const char* own = std::getenv("PULSE_PROP_OVERRIDE");
  const std::string properties = std::string(pulseStreamProperties) + (own != nullptr ? std::string(" ") + own : "");
  setenv("PULSE_PROP_OVERRIDE", properties.c_str(), 1);
  setenv("PULSE_LATENCY_MSEC", pulseLatencyMsec, 0);
}


// The highest sample rate that FluidSynth renders at (96000 Hz).
int highestSynthRate(fluid_settings_t* settings) {
  double lowest = 0;
  double highest = 0;
  if (fluid_settings_getnum_range(settings, "synth.sample-rate", &lowest, &highest) != FLUID_OK || highest <= 0)
    return 96000;
  return static_cast<int>(highest);
}

// The tune's first frame on the stream's clock, set at its first note, on
// the synthesizer's next block. A stream that has not begun to render starts
// with the tune, after `leadInMsec` of silence: PulseAudio rewinds its sink
// to play a new stream at once, and writes the stream's first moments over
// what a recorder of the sink's monitor has already taken, about twice the
// recorder's latency (9 ms of it at 5 ms, 19 at 10). The 30 ms keep the
// opening whole in a recording at up to 15 ms; a sound card loses nothing
// to the rewind, and every millisecond of it delays the first sound. One
// that runs already (JACK's, which the server pulls from the start): what
// the driver has rendered so far, a block of it and 50 ms for the first
// messages to reach the audio thread.
std::uint64_t tuneStartFrame(bool streamRuns, std::uint64_t rendered, std::uint64_t blockFrames, int rate,
                             std::uint64_t leadInMsec) {
  const std::uint64_t earliest = streamRuns ? rendered + blockFrames + static_cast<std::uint64_t>(rate / 20)
                                            : rendered + static_cast<std::uint64_t>(rate) * leadInMsec / 1000;
  return (earliest + synthBlockFrames - 1) / synthBlockFrames * synthBlockFrames;
}

class LiveSynthOutput final : public ClockedOutput {
 public:
  std::unique_ptr<LiveStream> stream = std::make_unique<LiveStream>();
  std::unique_ptr<fluid_audio_driver_t, DriverDeleter> driver;
  std::string driverName;
  std::string links;  // on JACK: the ports that its outputs feed
  int rate = synthSampleRate;
  std::uint64_t leadInMsec = pulseLeadInMsec;  // none on PipeWire

  ~LiveSynthOutput() override { close(); }

  std::string name() const override {
    return "the built-in synthesizer (" + driverName + " audio" + (links.empty() ? "" : ", to " + links) + ")";
  }

  // Everything due within the lead has been handed over: the stream starts
  // with it.
  void leadHandedOver() override {
    if (started_) startStream();
  }

  // Its moves are the blocks rendered.
  Look look() override {
    Look look;
    if (stream->begun.load(std::memory_order_acquire)) look.nanos = nanosOfFrames(tuneClock(), rateFrames());
    look.moves = stream->core.cycles.load(std::memory_order_acquire);
    look.room = stream->core.hasRoom();
    return look;
  }

  void pause() override {
    startStream();  // the paused blocks show that the stream has seen the pause
    pausedBlocksBefore_ = stream->pausedBlocks.load(std::memory_order_acquire);
    stream->core.flow.pause();
    stream->ledger.askForReleases();
  }
  void resume() override {
    stream->core.flow.resume();
  }
  // The lead is two of the driver's blocks (the one being rendered and the
  // next) and a margin for the playback thread's own lateness on a loaded
  // machine; a longer lead was no safer on PipeWire (bench/RESULTS.md). The
  // releases are decided in the audio thread, from what the synthesizer
  // was given: a release handed over but not yet rendered when the signal
  // came leaves its note sounding there, and is written again.
  Terms terms() const override {
    Terms terms;
    terms.leadNanos = nanosOfFrames(2 * blockFrames(), rateFrames()) + 100'000'000;
    terms.releasesByLedger = true;
    terms.stallNanos = stalledStreamNanos;
    terms.releasesStallNanos = stillStreamNanos;
    terms.tailUnits = tailUnits;
    terms.ringOutNanos = interruptRingOutNanos;
    return terms;
  }

  int armWake(std::int64_t nanos) override {
    return stream->wake.arm(framesReachingNanos(nanos, rateFrames()));
  }

  bool reached(Stage stage, std::uint64_t unit) override {
    switch (stage) {
      case Stage::tunePlayed: return reachedFrame(framesOfUnits(unit, rateFrames()));
      case Stage::silent: return stream->silent.load(std::memory_order_acquire);
      case Stage::releasesOut: return releasesGone();
    }
    return true;
  }

  // The ledger's count and what the server may still hold; once the output
  // is abandoned, the count kept then, and whether a stream that stood
  // still never rendered the releases.
  Account account() override {
    Account account;
    if (abandoned_ || !stream) {
      account.releasedAtDestination = releasedAtAbandon_;
      if (releasesHeld_) account.releasesDelivered = failWith(midiError, "its audio output (" + driverName + ") has stopped");
      return account;
    }
    account.releasedAtDestination = stream->ledger.releasedOrSounding();
    account.stillSounding = stream->ledger.notesStillSounding();
    account.heldNanos = nanosOfFrames(bufferedFrames(), rateFrames());
    return account;
  }

  void endsAs(const Ending& ending) override {
    ending_ = ending;
    if (ending.stoodStill) stalled_ = true;
  }
  void dropQueued() override {
    startStream();  // to play the releases
    if (stream->core.flow.dropped()) return;
    stream->core.flow.drop();
    stream->ledger.askForReleases();
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    // The program change goes out before any note and may be refused: it is
    // applied here, where a refusal can be reported. The only call into the
    // synthesizer from this thread while a stream runs (JACK's, from the
    // open): once, before the tune.
    if (isProgramChange(statusOf(message))) return synthSend(stream->engine.synth.get(), message);
    if (stream->core.flow.atOnce()) {
      // At most the sounding notes' releases; should even these not fit in
      // a queue that a stopped stream no longer empties, nothing sounds
      // anyway.
      stream->core.atOnce.push({0, message});
      return midiOk;
    }
    if (!started_) {
      // At the first note, not at the program change, which the playback
      // sends before it sets itself up.
      stream->origin.store(tuneStartFrame(stream->running.load(std::memory_order_relaxed),
                                          stream->clock.load(std::memory_order_acquire), blockFrames(), rate,
                                          leadInMsec),
                           std::memory_order_release);
      started_ = true;
    }
    if (!stream->core.timed.push({framesOfUnits(unit, rateFrames()), message}))
      return failWith(midiError, "The built-in synthesizer's queue is full: its audio output has stopped");
    return midiOk;
  }

  // The tune ended once its last message was rendered, the last note rang
  // out (at most 2 s) and what the server holds went, counted in the
  // stream's own frames; Ctrl-C cut it short. A stream that stood still
  // before the tune's end is a failure.
  MidiResult finish(std::uint64_t) override {
    startStream();
    close();
    if (!ending_.played && ending_.stoodStill && !ending_.interrupted)
      return failWith(midiError, "The built-in synthesizer's audio output (" + driverName + ") stopped before the tune ended");
    return midiOk;
  }

  // Interrupted: the releases just sent sounded at once, and the released
  // notes faded for a moment; a stream that stood still is left as it is.
  void abandon() override {
    dropQueued();
    releasedAtAbandon_ = stream->ledger.releasedOrSounding();
    releasesHeld_ = stalled_ && !stream->ledger.released();
    abandoned_ = true;
    close();
  }

 private:
  std::uint64_t rateFrames() const { return static_cast<std::uint64_t>(rate); }

  // The stream's clock in frames from the tune's start, once that start
  // holds (the audio thread has taken the first message).
  std::uint64_t tuneClock() const {
    const std::uint64_t clock = stream->clock.load(std::memory_order_acquire);
    const std::uint64_t start = stream->origin.load(std::memory_order_acquire);
    return clock > start ? clock - start : 0;
  }

  // Ctrl-Z: the program stops next, and the audio thread with it, perhaps
  // within a block that began before the pause. On SIGCONT that block would
  // go on with the tune's queue and strike a note whose release, sent just
  // now, comes only in the next block: the note would be cut short after the
  // gap. So the stop waits until the audio thread has taken the releases
  // and begun a block that sees the pause. Ctrl-C: the releases have gone
  // once the block that applied them has been rendered.
  bool releasesGone() const {
    if (!stream->ledger.released()) return false;
    if (stream->core.flow.paused())
      return stream->core.atOnce.empty() &&
             stream->pausedBlocks.load(std::memory_order_acquire) != pausedBlocksBefore_;
    return stream->core.atOnce.gone();
  }

  bool reachedFrame(std::uint64_t frame) const {
    if (started_ && !stream->begun.load(std::memory_order_acquire)) return false;
    return tuneClock() >= frame;
  }

  std::uint64_t blockFrames() const {
    const std::uint64_t seen = stream->blockFrames.load(std::memory_order_relaxed);
    return driverName == "jack" && seen > 0 ? seen : std::max<std::uint64_t>(seen, periodFrames);
  }

  // What the server may still hold after the last block was rendered.
  std::uint64_t bufferedFrames() const {
    return driverName == "pulseaudio" ? static_cast<std::uint64_t>(rate) * 3 / 20 + blockFrames() : 2 * blockFrames();
  }

  // Stops the driver's thread, unless the stream stood still: its thread is
  // then stuck in the server's hands and would hold up the program's end.
  void close() {
    if (stalled_) {
      keepToTheEnd(std::move(driver));
      keepToTheEnd(std::move(stream));
      return;
    }
    startStream();  // a thread that waits for the start could not end
    driver.reset();
  }

  void startStream() {
    if (stream->running.load(std::memory_order_relaxed)) return;
    stream->running.store(true, std::memory_order_release);
    stream->running.notify_all();
  }

  bool started_ = false;
  std::uint64_t pausedBlocksBefore_ = 0;  // the audio thread's count of paused blocks when the pause began
  bool stalled_ = false;
  bool abandoned_ = false;
  bool releasesHeld_ = false;  // stood still before the releases were rendered
  int releasedAtAbandon_ = 0;  // the ledger's count, kept once the stream is let go
  Ending ending_;
};

bool claimsSynth(std::string_view choice) { return choice == "synth"; }

// The threads of the program that a driver has started since `before`.
std::vector<std::int64_t> newThreads(const std::vector<std::int64_t>& before) {
  std::vector<std::int64_t> started;
  for (const std::int64_t thread : processThreads())
    if (std::find(before.begin(), before.end(), thread) == before.end()) started.push_back(thread);
  return started;
}

void listLiveSynth(OutputList& entries) {
  const std::vector<AudioCheck> checks = checkAudio();
  const std::string audio = availableAudio(checks);
  const bool soundFont = checkSoundFont() == midiOk;
  if (audio.empty()) {
    entries.push_back({"", "no audio output to play on:"});
    for (const AudioCheck& check : checks) entries.push_back({"", "  " + check.why});
    return;
  }
  entries.push_back({"synth", "the built-in synthesizer on " + audio, soundFont});
  if (!soundFont) entries.push_back({"", "but no SoundFont at " + soundFontPath() + " (PLINKOTONE_SOUNDFONT names one)"});
}

// On JACK: the synthesizer made anew at the server's rate, so that the
// program knows the rate its frames run at. A rate above FluidSynth's
// highest would be rendered at that highest and played faster, a note too
// high: not played at all. `why` says so; a failure to remake the
// synthesizer is the open's.
MidiResult fitJackRate(LiveSynthOutput& live, std::string& why) {
  const int jackRate = jackSampleRate();
  const int highest = highestSynthRate(live.stream->engine.settings.get());
  // At twice the highest, it renders at that and the stream doubles it
  // (FluidSynth's driver, told the server's rate, sets the synthesizer to
  // its highest, which is then that half).
  const int factor = jackRate == 2 * highest ? 2 : 1;
  if (jackRate > highest && factor == 1) {
    why = "jack: the JACK server runs at " + std::to_string(jackRate) + " Hz, and the built-in synthesizer renders at " +
          std::to_string(highest) + " Hz at most (it would sound too high)";
    return midiOk;
  }
  if (jackRate > 0 && jackRate / factor != live.rate) {
    live.stream->engine.synth.reset();
    live.stream->engine.settings.reset();
    const MidiResult remade = createSynth(live.stream->engine, jackRate / factor);
    if (remade != midiOk) return remade;
    live.rate = jackRate / factor;
  }
  live.stream->rateFactor = factor;
  return midiOk;
}

void setDriverSettings(fluid_settings_t* settings, const char* driver) {
  fluid_settings_setint(settings, "audio.period-size", periodFrames);
  fluid_settings_setint(settings, "audio.periods", periodCount);
  // FluidSynth would ask for priority 60 from inside its audio thread,
  // above the sound servers'; the opening thread asks for the playback's
  // modest one for each thread the driver starts.
  fluid_settings_setint(settings, "audio.realtime-prio", 0);
  fluid_settings_setstr(settings, "audio.pulseaudio.media-role", "music");
  // On JACK: named as the program, and heard on the server's speakers.
  fluid_settings_setstr(settings, "audio.jack.id", jackClientName);
  fluid_settings_setint(settings, "audio.jack.autoconnect", 1);
  fluid_settings_setstr(settings, "audio.driver", driver);
}

// Starts the driver of `check` on the stream; false when it does not start:
// `why` then says why, from FluidSynth's log and what the driver's own
// library wrote (on success, that is chatter: a missing cookie file).
bool startDriver(LiveSynthOutput& live, const AudioCheck& check, std::string& why) {
  const bool jack = std::string_view(check.driver) == "jack";
  setDriverSettings(live.stream->engine.settings.get(), check.driver);
  clearSynthLog();
  live.stream->running.store(jack, std::memory_order_release);
  const std::vector<std::int64_t> before = processThreads();
  LibraryLines library;
  live.driver.reset(new_fluid_audio_driver2(live.stream->engine.settings.get(), renderBlock, live.stream.get()));
  const std::string said = library.take();
  if (!live.driver) {
    const std::string reason = lastSynthLogError();
    why = std::string(check.driver) + ": " + (reason.empty() ? "cannot start" : reason) +
          (said.empty() ? "" : " (" + said + ")");
    return false;
  }
  live.driverName = check.driver;
  if (check.server.rfind("pipewire", 0) == 0) live.leadInMsec = 0;
  // JACK's process thread is the server's to schedule; the threads of the
  // others (FluidSynth's audio thread, libpulse's I/O thread) move the sound
  // and get real-time scheduling where it can be had.
  if (!jack)
    for (const std::int64_t thread : newThreads(before)) grantRealTimePriority(thread);
  if (jack) {
    live.links = jackAudioConnections(jackClientName);
    if (live.links.empty())
      complain("the JACK server has no physical playback port: Plinkotone:left and Plinkotone:right are "
               "connected to nothing (connect them with jack_connect)");
  }
  return true;
}

MidiResult openLiveSynth(std::string_view, std::unique_ptr<OutputBackend>& output) {
  const std::vector<AudioCheck> checks = checkAudio();
  if (availableAudio(checks).empty()) return failNoAudio(checks);
  auto live = std::make_unique<LiveSynthOutput>();
  const MidiResult created = createSynth(live->stream->engine, synthSampleRate);
  if (created != midiOk) return created;
  nameThePulseStream();
  std::string tried;
  for (const AudioCheck& check : checks) {
    std::string why = check.why;
    if (check.available && std::string_view(check.driver) == "jack")
      if (const MidiResult fitted = fitJackRate(*live, why); fitted != midiOk) return fitted;
    if (check.available && why.empty()) {
      if (startDriver(*live, check, why)) {
        output = std::move(live);
        return midiOk;
      }
    }
    tried += "\n  " + why;
  }
  return failWith(midiNoDevice, "built-in synthesizer: no audio output could be opened" + tried);
}

}  // namespace

const BackendDescriptor synthBackend = {"built-in synthesizer", "synth (the built-in synthesizer on the audio output)",
                                        claimsSynth, openLiveSynth, 4, listLiveSynth};
