// The built-in synthesizer on the machine's audio output, in real time.
//
// The tune is timed in the audio stream's own clock, as in a file render:
// each message's frame is fixed from the tune's first frame, at the stream's
// real sample rate, and the audio thread applies it on that frame while it
// renders. The playback hands the messages over a little ahead of their
// time, paced by the frames rendered so far (ownClock), never by the
// system's clock: a sound card whose crystal runs fast or slow, or a server
// at 48000 Hz, moves the whole tune with it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backends.h"
#include "clocked_output.h"
#include "console.h"
#include "frame_core.h"
#include "error_text.h"
#include "playback_services.h"
#include "synth_engine.h"
#ifdef PLINKOTONE_WITH_JACK
#include "jack_ports.h"
#endif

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
// FluidSynth starts notes on 64-frame blocks; starting the tune on one, and
// resuming after Ctrl-Z on one, puts every note on the same frame as in a
// file render.
constexpr std::uint64_t synthBlockFrames = 64;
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

// Doubles the rate of a stereo stream: each input sample, delayed by
// `halfTaps`, and between each two the half-sample point of a Kaiser-windowed
// sinc of 2 x halfTaps taps (the images above the input's Nyquist frequency
// some 80 dB down). For a server at twice the highest rate that FluidSynth
// renders at (192000 Hz): the synthesizer renders at half the server's rate,
// and the notes keep their pitch.
class RateDoubler {
 public:
  static constexpr int halfTaps = 16;
  static constexpr int maxChannels = 2;
  static constexpr int maxChunk = 4096;  // input frames per pass

  RateDoubler() {
    constexpr double pi = 3.14159265358979323846;
    const auto bessel0 = [](double x) {
      double sum = 1.0;
      double term = 1.0;
      for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
      }
      return sum;
    };
    constexpr double beta = 8.0;
    double total = 0.0;
    for (int j = 0; j < 2 * halfTaps; ++j) {
      const double t = j - halfTaps + 0.5;  // in input samples from the point between two
      const double position = t / (halfTaps - 0.5);
      const double window = bessel0(beta * std::sqrt(std::max(0.0, 1.0 - position * position))) / bessel0(beta);
      coefficients_[j] = std::sin(pi * t) / (pi * t) * window;
      total += coefficients_[j];
    }
    for (double& c : coefficients_) c /= total;  // a constant passes unchanged
  }

  // Where the synthesizer renders the next input of a channel, after the
  // last 2 x halfTaps samples of the input before.
  float* inputOf(int channel) { return input_[channel] + 2 * halfTaps; }

  // Adds `frames` of that input, doubled, to out[c] from `offset`.
  void write(int channels, int frames, float* out[], int offset) {
    for (int c = 0; c < channels && c < maxChannels; ++c) {
      const float* x = input_[c];  // x[2 * halfTaps + m] is input sample m
      float* y = out[c] + offset;
      for (int m = 0; m < frames; ++m) {
        // The 2 x halfTaps samples around the point halfTaps + 1/2 samples
        // before sample m; the sample before that point goes out first.
        const float* window = x + m + 1;
        double odd = 0.0;
        for (int j = 0; j < 2 * halfTaps; ++j) odd += coefficients_[j] * window[j];
        y[2 * m] += window[halfTaps - 1];
        y[2 * m + 1] += static_cast<float>(odd);
      }
      std::copy(input_[c] + frames, input_[c] + frames + 2 * halfTaps, input_[c]);
    }
  }

 private:
  double coefficients_[2 * halfTaps] = {};
  float input_[maxChannels][2 * halfTaps + maxChunk] = {};
};

struct DriverDeleter {
  void operator()(fluid_audio_driver_t* d) const { delete_fluid_audio_driver(d); }
};

// Everything that the audio thread touches. When the stream stands still
// (the server stopped), the program leaves it, and this, behind on its way
// out instead of waiting for a thread that may never return.
struct LiveStream {
  SynthEngine engine;
  // Messages are handed over a fraction of a second ahead of their time; at
  // a fast tempo that can be thousands, and the playback then waits for
  // room. Its cycles are the blocks rendered.
  FrameCore core{4096, 4096};
  std::atomic<std::uint64_t> clock{0};       // the tune's clock: frames rendered, not counting a pause
  std::atomic<std::uint64_t> blockFrames{0};  // the largest block the driver asked for
  std::atomic<std::uint64_t> pausedBlocks{0};  // blocks that began paused
  // The tune's start on the clock. The playback thread sets it just before
  // the first message; should that message still come after its frame (the
  // playback thread held up on a busy machine, or a burst of blocks for the
  // server's buffer), the audio thread moves the start to the block that
  // takes it: the tune then starts a little later, but whole, instead of
  // with its opening notes out of place.
  std::atomic<std::uint64_t> origin{0};
  std::atomic<bool> begun{false};  // the first message was applied: the start holds
  // Whether the driver's thread may render. A stream that the server plays
  // once its buffer is full (every driver but JACK) waits before its first
  // block until the tune starts: its first frames are then the tune's, not
  // the silence that would otherwise fill the server's buffer ahead of it.
  std::atomic<bool> running{true};
  // The audio thread's own.
  std::uint64_t heldFrames = 0;  // rendered while paused, in whole 64-frame blocks once resumed
  std::uint64_t holdFrames = 0;  // still to be held after a resume, up to a 64-frame block
  bool wasPaused = false;
  int rateFactor = 1;  // the stream's rate over the synthesizer's: 1, or 2 with the doubler
  RateDoubler doubler;

  // The driver's block at the stream's rate: the synthesizer's blocks at its
  // own, doubled when the stream runs at twice that.
  void render(int frames, int nfx, float* fx[], int nout, float* out[]) {
    if (rateFactor == 1) {
      renderAtSynthRate(frames, nfx, fx, nout, out);
      return;
    }
    const int channels = std::min(nout, RateDoubler::maxChannels);
    for (int done = 0; done < frames / 2;) {
      const int chunk = std::min(frames / 2 - done, RateDoubler::maxChunk);
      float* input[RateDoubler::maxChannels];
      for (int c = 0; c < channels; ++c) {
        input[c] = doubler.inputOf(c);
        std::fill(input[c], input[c] + chunk, 0.0f);
      }
      renderAtSynthRate(chunk, 0, nullptr, channels, input);
      doubler.write(channels, chunk, out, 2 * done);
      done += chunk;
    }
  }

  void renderAtSynthRate(int frames, int nfx, float* fx[], int nout, float* out[]) {
    blockFrames.store(std::max<std::uint64_t>(blockFrames.load(std::memory_order_relaxed),
                                              static_cast<std::uint64_t>(frames)),
                      std::memory_order_relaxed);
    fluid_synth_t* synth = engine.synth.get();
    for (const FramedMessage* next; (next = core.atOnce.front()) != nullptr; core.atOnce.pop())
      synthSend(synth, next->message);
    if (core.flow.dropped()) core.timed.popAll();

    int done = 0;
    if (core.flow.paused()) {
      wasPaused = true;
      pausedBlocks.fetch_add(1, std::memory_order_release);
      done = frames;
    } else if (wasPaused) {
      wasPaused = false;
      holdFrames = (synthBlockFrames - heldFrames % synthBlockFrames) % synthBlockFrames;
    }
    if (done == 0 && holdFrames > 0) {
      done = static_cast<int>(std::min<std::uint64_t>(holdFrames, static_cast<std::uint64_t>(frames)));
      holdFrames -= static_cast<std::uint64_t>(done);
    }
    if (done > 0) {
      process(0, done, nfx, fx, nout, out);
      heldFrames += static_cast<std::uint64_t>(done);
    }

    // The tune's clock runs over the rest of the block.
    const std::uint64_t first = clock.load(std::memory_order_relaxed);
    const std::uint64_t end = first + static_cast<std::uint64_t>(frames - done);
    const int base = done;
    for (const FramedMessage* next; done < frames && (next = core.timed.front()) != nullptr; core.timed.pop()) {
      if (!begun.load(std::memory_order_relaxed)) {
        const std::uint64_t onTime = first - std::min(first, next->frame);  // the start that puts it here
        origin.store(std::max(origin.load(std::memory_order_acquire), onTime), std::memory_order_relaxed);
        begun.store(true, std::memory_order_release);
      }
      const std::uint64_t frame = origin.load(std::memory_order_relaxed) + next->frame;
      if (frame >= end) break;
      // A message that came too late is applied at once.
      const int at = base + static_cast<int>(frame > first ? frame - first : 0);
      if (at > done) {
        process(done, at - done, nfx, fx, nout, out);
        done = at;
      }
      synthSend(synth, next->message);
    }
    process(done, frames - done, nfx, fx, nout, out);
    clock.store(end, std::memory_order_release);
    core.endCycle();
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
};

// The driver's thread asks for each block of audio here. Nothing in it
// waits once the stream runs: its real-time scheduling was asked for from
// the opening thread.
int renderBlock(void* data, int frames, int nfx, float* fx[], int nout, float* out[]) {
  auto* stream = static_cast<LiveStream*>(data);
  stream->running.wait(false, std::memory_order_acquire);  // only before the first block
  stream->render(frames, nfx, fx, nout, out);
  return FLUID_OK;
}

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

#ifdef PLINKOTONE_WITH_JACK
// The JACK server's sample rate, or 0 when no server answers. FluidSynth's
// JACK driver would switch a synthesizer made at another rate over to the
// server's, without saying so in its settings; made at the server's rate
// from the start, the synthesizer knows its rate.
int jackSampleRate() {
  JackClient client;
  if (openJackClient("Plinkotone-rate", client) != midiOk) return 0;
  return static_cast<int>(jack_get_sample_rate(client.get()));
}
#else
int jackSampleRate() { return 0; }
#endif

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

  std::int64_t outputNanos() override {
    if (!stream->begun.load(std::memory_order_acquire)) return 0;
    return static_cast<std::int64_t>(tuneClock() * 1'000'000'000 / static_cast<std::uint64_t>(rate));
  }

  // Two of the driver's blocks (the one being rendered and the next) and a
  // margin for the playback thread's own lateness on a loaded machine; a
  // longer lead was no safer on PipeWire (bench/RESULTS.md).
  std::int64_t leadNanos() const override {
    return static_cast<std::int64_t>(2 * blockFrames()) * 1'000'000'000 / rate + 100'000'000;
  }

  bool hasRoom() override { return stream->core.hasRoom(); }

  void pause() override {
    startStream();  // the paused blocks show that the stream has seen the pause
    pausedBlocksBefore_ = stream->pausedBlocks.load(std::memory_order_acquire);
    stream->core.flow.pause();
  }
  void resume() override {
    stream->core.flow.resume();
  }
  Budgets budgets() const override {
    Budgets budgets;
    budgets.endStallNanos = stalledStreamNanos;
    budgets.releasesStallNanos = stillStreamNanos;
    budgets.tailUnits = tailUnits;
    budgets.ringOutNanos = interruptRingOutNanos;
    return budgets;
  }

  std::uint64_t moves() override { return stream->core.cycles.load(std::memory_order_acquire); }

  bool played(std::uint64_t unit) override { return reached(framesOfUnits(unit, static_cast<std::uint64_t>(rate))); }

  bool silent() override { return synthIsSilent(stream->engine.synth.get()); }

  std::int64_t heldNanos() override {
    return static_cast<std::int64_t>(bufferedFrames() * 1'000'000'000 / static_cast<std::uint64_t>(rate));
  }

  // Ctrl-Z: the program stops next, and the audio thread with it, perhaps
  // within a block that began before the pause. On SIGCONT that block would
  // go on with the tune's queue and strike a note whose release, sent just
  // now, comes only in the next block: the note would be cut short after the
  // gap. So the stop waits until the audio thread has taken the releases
  // and begun a block that sees the pause. Ctrl-C: the releases have gone
  // once the block that applied them has been rendered.
  bool releasesGone() override {
    if (stream->core.flow.paused())
      return stream->core.atOnce.empty() &&
             stream->pausedBlocks.load(std::memory_order_acquire) != pausedBlocksBefore_;
    return stream->core.atOnce.gone();
  }

  void endsAs(const Ending& ending) override {
    ending_ = ending;
    if (ending.stoodStill) stalled_ = true;
  }
  void dropQueued() override {
    startStream();  // to play the releases
    stream->core.flow.drop();
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    // The program change goes out before any note and may be refused: it is
    // applied here, where a refusal can be reported.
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
    if (!stream->core.timed.push({framesOfUnits(unit, static_cast<std::uint64_t>(rate)), message}))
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
    close();
  }

 private:
  // The stream's clock in frames from the tune's start, once that start
  // holds (the audio thread has taken the first message).
  std::uint64_t tuneClock() const {
    const std::uint64_t clock = stream->clock.load(std::memory_order_acquire);
    const std::uint64_t start = stream->origin.load(std::memory_order_acquire);
    return clock > start ? clock - start : 0;
  }

  bool reached(std::uint64_t frame) const {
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

// Whether an audio driver has something to play on, found without starting
// anything (a PulseAudio client would start a server of its own, so one is
// looked for first), and without loading the SoundFont: so that a machine
// without sound gets its answer at once.
struct AudioCheck {
  const char* driver;
  bool available = false;
  std::string where{};  // what it would play on
  std::string why{};    // the line that says why it cannot
  std::string server{};  // the process that answers, when known
};

// `server`, when given, gets the name of the process that answers (as far
// as the program may see it).
bool socketAnswers(const std::string& path, std::string* server = nullptr) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (answers && server != nullptr && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) {
    if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(peer.pid) + "/comm").c_str(), "r")) {
      char name[64] = {};
      if (std::fgets(name, sizeof name, comm) != nullptr) *server = std::string(name, std::strcspn(name, "\n"));
      std::fclose(comm);
    }
  }
  ::close(fd);
  return answers;
}

std::string envOr(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// PipeWire serves PulseAudio clients on the same socket.
AudioCheck checkPulse() {
  AudioCheck check{"pulseaudio"};
  std::vector<std::string> paths;
  const std::string server = envOr("PULSE_SERVER", "");
  if (!server.empty()) {
    // A list of servers: "unix:PATH", a path, or a network address, which
    // only the library can try.
    std::size_t begin = 0;
    while (begin < server.size()) {
      std::size_t end = server.find(' ', begin);
      if (end == std::string::npos) end = server.size();
      std::string one = server.substr(begin, end - begin);
      begin = end + 1;
      if (one.empty()) continue;
      if (one.front() == '{' && one.find('}') != std::string::npos) one = one.substr(one.find('}') + 1);
      if (one.rfind("unix:", 0) == 0) one = one.substr(5);
      if (one.front() != '/') {
        check.available = true;
        check.where = "server " + one;
        return check;
      }
      paths.push_back(one);
    }
  } else {
    const std::string runtime = envOr("PULSE_RUNTIME_PATH", envOr("XDG_RUNTIME_DIR", "") + "/pulse");
    if (runtime != "/pulse") paths.push_back(runtime + "/native");
    paths.emplace_back("/var/run/pulse/native");  // a system-wide server
  }
  for (const std::string& path : paths) {
    if (socketAnswers(path, &check.server)) {
      check.available = true;
      check.where = "server at " + path;
      return check;
    }
  }
  check.why = "PulseAudio or PipeWire: no server" + (paths.empty() ? std::string() : " at " + paths.front());
  return check;
}

AudioCheck checkAlsaAudio() {
  AudioCheck check{"alsa"};
  std::error_code ec;
  std::vector<std::string> devices;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec)) {
    int card = 0;
    int device = 0;
    char kind = 0;
    if (std::sscanf(entry.path().filename().c_str(), "pcmC%dD%d%c", &card, &device, &kind) == 3 && kind == 'p')
      devices.push_back("hw:" + std::to_string(card) + "," + std::to_string(device));
  }
  std::sort(devices.begin(), devices.end());
  for (const std::string& d : devices) check.where += (check.where.empty() ? "" : ", ") + d;
  // A configuration of its own may send the default device elsewhere.
  const std::string userConfig = envOr("HOME", "/nonexistent") + "/.asoundrc";
  for (const std::string& config : {std::string("/etc/asound.conf"), userConfig}) {
    if (devices.empty() && std::filesystem::exists(config, ec)) check.where = "the default device of " + config;
  }
  check.available = !check.where.empty();
  if (!check.available) check.why = "sound card: none (no playback device in /dev/snd)";
  return check;
}

AudioCheck checkJackAudio() {
  AudioCheck check{"jack"};
  check.available = jackServerAnswers(check.why);
  if (check.available) check.where = "JACK server";
  return check;
}

AudioCheck checkOss() {
  AudioCheck check{"oss"};
  std::error_code ec;
  check.available = std::filesystem::exists("/dev/dsp", ec);
  if (check.available) {
    check.where = "/dev/dsp";
  } else {
    check.why = "OSS: /dev/dsp is missing";
  }
  return check;
}

std::vector<AudioCheck> checkAudio() {
#ifdef PLINKOTONE_WITH_ALSA
  quietAlsaLibrary();
#endif
  quietJackLibrary();
  return {checkPulse(), checkAlsaAudio(), checkJackAudio(), checkOss()};
}

std::string availableAudio(const std::vector<AudioCheck>& checks) {
  std::string list;
  for (const AudioCheck& check : checks)
    if (check.available) list += (list.empty() ? "" : ", ") + std::string(check.driver) + " (" + check.where + ")";
  return list;
}

MidiResult failNoAudio(const std::vector<AudioCheck>& checks) {
  std::string text = "built-in synthesizer: no audio output to play on";
  for (const AudioCheck& check : checks) text += "\n  " + check.why;
  return failWith(midiNoDevice, text);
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

MidiResult openLiveSynth(std::string_view, std::unique_ptr<OutputBackend>& output) {
  const std::vector<AudioCheck> checks = checkAudio();
  if (availableAudio(checks).empty()) return failNoAudio(checks);
  auto live = std::make_unique<LiveSynthOutput>();
  const MidiResult created = createSynth(live->stream->engine, synthSampleRate);
  if (created != midiOk) return created;
  nameThePulseStream();
  std::string tried;
  for (const AudioCheck& check : checks) {
    if (!check.available) {
      tried += "\n  " + check.why;
      continue;
    }
    const char* name = check.driver;
    const bool jack = std::string_view(name) == "jack";
    if (jack) {
      // Made anew at the server's rate, so that the program knows the rate
      // its frames run at. A rate above FluidSynth's highest would be
      // rendered at that highest and played faster, a note too high: not
      // played at all.
      const int jackRate = jackSampleRate();
      const int highest = highestSynthRate(live->stream->engine.settings.get());
      // At twice the highest, it renders at that and the stream doubles it
      // (FluidSynth's driver, told the server's rate, sets the synthesizer
      // to its highest, which is then that half).
      const int factor = jackRate == 2 * highest ? 2 : 1;
      if (jackRate > highest && factor == 1) {
        tried += "\n  jack: the JACK server runs at " + std::to_string(jackRate) +
                 " Hz, and the built-in synthesizer renders at " + std::to_string(highest) +
                 " Hz at most (it would sound too high)";
        continue;
      }
      if (jackRate > 0 && jackRate / factor != live->rate) {
        live->stream->engine.synth.reset();
        live->stream->engine.settings.reset();
        const MidiResult remade = createSynth(live->stream->engine, jackRate / factor);
        if (remade != midiOk) return remade;
        live->rate = jackRate / factor;
      }
      live->stream->rateFactor = factor;
    }
    fluid_settings_t* settings = live->stream->engine.settings.get();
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
    clearSynthLog();
    fluid_settings_setstr(settings, "audio.driver", name);
    live->stream->running.store(jack, std::memory_order_release);
    const std::vector<std::int64_t> before = processThreads();
    live->driver.reset(new_fluid_audio_driver2(settings, renderBlock, live->stream.get()));
    if (live->driver) {
      live->driverName = name;
      if (check.server.rfind("pipewire", 0) == 0) live->leadInMsec = 0;
      // JACK's process thread is the server's to schedule; the threads of
      // the others (FluidSynth's audio thread, libpulse's I/O thread) move
      // the sound and get real-time scheduling where it can be had.
      if (!jack)
        for (const std::int64_t thread : newThreads(before)) grantRealTimePriority(thread);
      if (jack) {
        live->links = jackAudioConnections(jackClientName);
        if (live->links.empty())
          complain("the JACK server has no physical playback port: Plinkotone:left and Plinkotone:right are "
                   "connected to nothing (connect them with jack_connect)");
      }
      output = std::move(live);
      return midiOk;
    }
    const std::string reason = lastSynthLogError();
    tried += "\n  " + std::string(name) + ": " + (reason.empty() ? "cannot start" : reason);
  }
  return failWith(midiNoDevice, "built-in synthesizer: no audio output could be opened" + tried);
}

}  // namespace

const BackendDescriptor synthBackend = {"built-in synthesizer", "synth (the built-in synthesizer on the audio output)",
                                        claimsSynth, openLiveSynth, 4, listLiveSynth};
