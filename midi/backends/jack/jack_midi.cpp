// JACK MIDI output: client "Plinkotone" with one MIDI output port "out",
// connected to JACK MIDI input ports (a synthesizer such as FluidSynth's
// fluidsynth:midi_00, or a monitor).
//
// The tune is timed in the server's frames: the playback follows this
// output's clock, the frames that the process callback has run through, at
// the server's own rate. The playback thread never writes to the port: it
// hands each message, a few cycles ahead of its time, to a lock-free ring
// buffer, and JACK's process callback writes it into the port buffer at its
// frame, fixed from the tune's first frame (unit x rate / 100 frames on), so
// that every message lands on its exact frame whatever the sound card's
// clock does against the system's and whatever the playback thread's
// wake-up latency.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends.h"
#include "clocked_output.h"
#include "error_text.h"
#include "jack_ports.h"
#include "playback_services.h"

namespace {

// 8191 messages ahead of their time; more wait for room.
constexpr std::size_t timedRingBytes = 64 * 1024;
// Messages that go out at once: the releases of a pause or an interrupt.
constexpr std::size_t nowRingBytes = 32 * 1024;
// How long the releases of an interrupted tune may take to go out: a server
// that runs no cycle in this time is stopped or hung, and the program ends
// without waiting for it.
constexpr auto abandonBudget = std::chrono::milliseconds(300);
// How late the playback thread may wake on a loaded machine: the lead has it
// on top of the cycles, and the tune's first frame is at least this far on
// from the first note's hand-over, so that the notes handed over with it
// make their frames too, however short the cycles.
constexpr std::int64_t wakeMarginNanos = 50'000'000;
constexpr std::int64_t startMarginNanos = 10'000'000;
// Waits for the server's cycles give up on a pending interrupt within this.
constexpr auto interruptCheck = std::chrono::milliseconds(1);

struct TimedBytes {
  jack_nframes_t frame;
  std::uint8_t size;
  std::uint8_t bytes[3];
};

struct RingDeleter {
  void operator()(jack_ringbuffer_t* r) const { jack_ringbuffer_free(r); }
};

class JackMidiOutput final : public ClockedOutput {
 public:
  MidiResult open(std::string_view choice) {
    timed_.reset(jack_ringbuffer_create(timedRingBytes));
    now_.reset(jack_ringbuffer_create(nowRingBytes));
    if (!timed_ || !now_) return failWith(midiNoMemory, "Cannot create the JACK ring buffer");
    const MidiResult opened = openJackClient("Plinkotone", client_);
    if (opened != midiOk) return opened;
    port_ = jack_port_register(client_.get(), "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port_ == nullptr) return failWith(midiError, "Cannot register the JACK port Plinkotone:out");
    const MidiResult found = choice.empty() ? defaultDestination() : namedDestinations(choice);
    if (found != midiOk) return found;
    rate_ = jack_get_sample_rate(client_.get());
    lateFrames_ = static_cast<std::int64_t>(rate_) * lateThresholdNanos / 1'000'000'000;
    jack_set_process_callback(client_.get(), processCallback, this);
    jack_on_shutdown(client_.get(), shutdownCallback, this);
    if (const int activated = jack_activate(client_.get()); activated != 0)
      return failWith(midiError, "Cannot activate the JACK client - error " + std::to_string(activated));
    const std::string source = jack_port_name(port_);
    for (const std::string& destination : destinations_) {
      const int connected = jack_connect(client_.get(), source.c_str(), destination.c_str());
      if (connected != 0 && connected != EEXIST)
        return failWith(midiError, "Cannot connect " + source + " to " + destination + " - " + jackErrorText(connected));
    }
    return midiOk;
  }

  ~JackMidiOutput() override { close(); }

  // The client was left open on a stopped server: its process callback may
  // still run, on this object, until the program ends.
  bool leftOpen() const { return leftOpen_; }

  std::int64_t outputNanos() override {
    return played_.load(std::memory_order_acquire) * 1'000'000'000 / static_cast<std::int64_t>(rate_);
  }

  // Four cycles: the cycle that takes a message must not have begun when it
  // arrives, though the playback only looks at the clock every few ms; and
  // the time that the playback thread may wake late on a loaded machine,
  // which at a small period (64 frames, 1.45 ms) is many cycles.
  std::int64_t leadNanos() const override {
    return 4 * static_cast<std::int64_t>(jack_get_buffer_size(client_.get())) * 1'000'000'000 /
               static_cast<std::int64_t>(rate_) +
           wakeMarginNanos;
  }

  bool lateOnOutput(int& count, std::int64_t& worstNanos) override {
    count = lateCount_.load(std::memory_order_relaxed);
    worstNanos = worstLateFrames_.load(std::memory_order_relaxed) * 1'000'000'000 / static_cast<std::int64_t>(rate_);
    return true;
  }

  MidiResult clockFailure() override {
    if (!serverGone_.load(std::memory_order_acquire)) return midiOk;
    return failWith(midiError, "The JACK server went away before the tune ended");
  }

  bool hasRoom() override { return jack_ringbuffer_write_space(timed_.get()) >= sizeof(TimedBytes); }

  std::string name() const override {
    std::string list;
    for (const std::string& d : destinations_) list += (list.empty() ? "" : ", ") + d;
    return "JACK MIDI " + list;
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    if (serverGone_.load(std::memory_order_acquire))
      return failWith(midiError, "Cannot send to JACK - the JACK server has gone");
    const bool atOnce = paused_.load(std::memory_order_relaxed) || dropped_.load(std::memory_order_relaxed);
    if (!started_.load(std::memory_order_relaxed) && !atOnce) {
      // The program change comes before the playback sets itself up (real-
      // time priority can take 0.1 s): it waits for the first note and goes
      // out on that note's frame, so that the tune's start is fixed where
      // its opening notes can still make it.
      if (isProgramChange(statusOf(message))) {
        heldProgramChange_ = message;
        return midiOk;
      }
      // The tune's first frame: the start of a cycle at least two on, which
      // has not begun whatever the current cycle's state (counted in frames
      // alone: a time-to-frame estimate would mix the system's clock in),
      // and at least startMarginNanos on, for the opening chord's notes.
      const jack_nframes_t cycle = jack_get_buffer_size(client_.get());
      const auto marginFrames = static_cast<jack_nframes_t>(static_cast<std::int64_t>(rate_) * startMarginNanos /
                                                            1'000'000'000);
      const jack_nframes_t cycles = std::max<jack_nframes_t>(2, (marginFrames + cycle - 1) / cycle);
      startFrame_.store(jack_last_frame_time(client_.get()) + cycles * cycle, std::memory_order_relaxed);
      started_.store(true, std::memory_order_release);
      if (heldProgramChange_ != 0) {
        const MidiResult held = queue(timed_.get(), std::exchange(heldProgramChange_, 0u), 0);
        if (held != midiOk) return held;
      }
    }
    return queue(atOnce ? now_.get() : timed_.get(), message, unit);
  }

  void pause() override { paused_.store(true, std::memory_order_release); }
  void resume() override {
    resumed_.store(true, std::memory_order_release);
    paused_.store(false, std::memory_order_release);
  }

  // The process callback stops with the program: the releases go out first.
  void releasesSent() override { drain(abandonBudget, false, false); }

  void dropQueued() override { dropped_.store(true, std::memory_order_release); }

  // The playback has waited until the output's clock reached `unit`: every
  // message written into a cycle that has ended, then close.
  MidiResult finish(std::uint64_t) override {
    Drained drained = drain(std::chrono::seconds(2), true);
    // Interrupted: what is left goes if the server is running.
    if (drained == Drained::interrupted) drained = drain(abandonBudget, false);
    const bool gone = serverGone_.load(std::memory_order_acquire);
    if (drained == Drained::stuck) {
      leaveOpen();
    } else {
      close();
    }
    if (gone) return failWith(midiError, "The JACK server went away before the tune ended");
    if (drained == Drained::stuck) return failWith(midiError, "The JACK server stopped running the tune's cycles");
    return midiOk;
  }

  // The releases just sent go out in the next cycle, whatever their time;
  // a server that runs no cycle soon is not waited for, and what it did not
  // take is lost with the program (its process callback ends with it).
  void abandon() override {
    if (drain(abandonBudget, false) == Drained::done) {
      close();
      return;
    }
    if (jack_ringbuffer_read_space(now_.get()) >= sizeof(TimedBytes)) {
      releasesHeld_ = serverGone_.load(std::memory_order_acquire) ? "the JACK server has gone"
                                                                  : "the JACK server is not running";
    }
    leaveOpen();
  }

  MidiResult releasesDelivered() override {
    return releasesHeld_.empty() ? midiOk : failWith(midiError, releasesHeld_);
  }

 private:
  // Hands a message over to the process callback, in the tune's frames.
  MidiResult queue(jack_ringbuffer_t* ring, std::uint32_t message, std::uint64_t unit) {
    const std::uint8_t status = statusOf(message);
    TimedBytes event{static_cast<jack_nframes_t>(startFrame_.load(std::memory_order_relaxed) + unit * rate_ / 100),
                     static_cast<std::uint8_t>(messageLength(status)),
                     {status, data1Of(message), data2Of(message)}};
    if (jack_ringbuffer_write_space(ring) < sizeof event)
      return failWith(midiError, "Cannot send to JACK - the server has stopped taking messages");
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&event), sizeof event);
    return midiOk;
  }

  MidiResult namedDestinations(std::string_view choice) {
    std::size_t begin = 0;
    while (begin <= choice.size()) {
      std::size_t end = choice.find(',', begin);
      if (end == std::string_view::npos) end = choice.size();
      const std::string wanted(choice.substr(begin, end - begin));
      std::string port;
      bool exact = false;
      if (wanted.empty() || !findMidiInput(client_.get(), wanted, port, exact))
        return failWith(midiBadDeviceId, "No JACK MIDI input port matches \"" + wanted + "\". JACK MIDI inputs: " +
                                             listMidiInputs(client_.get()) + ".",
                        {"No JACK MIDI input port matches \"" + wanted + "\". JACK MIDI inputs:",
                         "  " + listMidiInputs(client_.get()),
                         "The outputs there are: PLINKOTONE_OUTPUT=list"});
      destinations_.push_back(port);
      if (!exact) foundByName = true;
      begin = end + 1;
    }
    return midiOk;
  }

  MidiResult defaultDestination() {
    std::string port;
    if (!findSynthMidiInput(client_.get(), port))
      return failWith(midiNoDevice, "JACK: no client is a synthesizer (a MIDI input and audio outputs)");
    destinations_.push_back(port);
    foundByName = true;
    return midiOk;
  }

  static int processCallback(jack_nframes_t frames, void* self) {
    static_cast<JackMidiOutput*>(self)->process(frames);
    return 0;
  }

  // One cycle: the messages that go out at once first, then those whose
  // frame is in this cycle (or has passed: at once, in order). While the
  // playback is paused the tune's time stands still: the cycle's frames are
  // counted as stopped, and every later message moves by them.
  void process(jack_nframes_t frames) {
    void* buffer = jack_port_get_buffer(port_, frames);
    jack_midi_clear_buffer(buffer);
    const jack_nframes_t cycleStart = jack_last_frame_time(client_.get());
    const jack_nframes_t cycleEnd = cycleStart + frames;
    const bool paused = paused_.load(std::memory_order_acquire);
    // The frames from the end of the last cycle seen to this one, skipped
    // while the program was stopped, count as stopped as well.
    const bool resumed = resumed_.exchange(false, std::memory_order_acq_rel);
    if (seenCycle_ && (paused || resumed)) stopped_ += paused ? cycleEnd - lastEnd_ : cycleStart - lastEnd_;
    seenCycle_ = true;
    lastEnd_ = cycleEnd;

    jack_nframes_t lastOffset = 0;
    TimedBytes event;
    bool full = false;
    while (!full && jack_ringbuffer_read_space(now_.get()) >= sizeof event) {
      jack_ringbuffer_peek(now_.get(), reinterpret_cast<char*>(&event), sizeof event);
      full = !deliver(buffer, lastOffset, event, true);
      if (!full) jack_ringbuffer_read_advance(now_.get(), sizeof event);
    }
    if (dropped_.load(std::memory_order_acquire)) {
      jack_ringbuffer_read_advance(timed_.get(), jack_ringbuffer_read_space(timed_.get()));
    } else if (!paused) {
      while (!full && jack_ringbuffer_read_space(timed_.get()) >= sizeof event) {
        jack_ringbuffer_peek(timed_.get(), reinterpret_cast<char*>(&event), sizeof event);
        // Frame times wrap around; their difference does not.
        const auto ahead = static_cast<std::int32_t>(event.frame + stopped_ - cycleStart);
        if (ahead >= static_cast<std::int32_t>(frames)) break;
        jack_nframes_t offset = ahead < 0 ? lastOffset : static_cast<jack_nframes_t>(ahead);
        if (offset < lastOffset) offset = lastOffset;  // a port buffer's events run forward in time
        full = !deliver(buffer, offset, event, false);  // full: next cycle
        if (full) break;
        lastOffset = offset;
        jack_ringbuffer_read_advance(timed_.get(), sizeof event);
        // Late: its frame had passed before this cycle, and not because the
        // cycles before were full of the messages due with it.
        const auto lateFrames = static_cast<std::int64_t>(offset) - ahead;
        if (!spilled_ && lateFrames > lateFrames_) {
          lateCount_.fetch_add(1, std::memory_order_relaxed);
          if (lateFrames > worstLateFrames_.load(std::memory_order_relaxed))
            worstLateFrames_.store(lateFrames, std::memory_order_relaxed);
        }
      }
      spilled_ = full;
    }
    if (started_.load(std::memory_order_acquire)) {
      const auto played =
          static_cast<std::int32_t>(cycleEnd - startFrame_.load(std::memory_order_relaxed) - stopped_);
      if (played > 0) played_.store(played, std::memory_order_release);
    }
    cycles_.fetch_add(1, std::memory_order_release);
  }

  static MidiMessage messageOf(const TimedBytes& event) {
    return packMessage(event.bytes[0], event.bytes[1], event.size > 2 ? event.bytes[2] : 0);
  }

  // Writes a message into the port buffer at `offset`, keeping each note
  // released once at the receiver: a release that goes out at once (Ctrl-Z,
  // Ctrl-C) is left out for a note that has not sounded there (its strike
  // still waits in the ring), and makes the tune's own next release of that
  // note, which the ring may already hold, go unsent. False when the buffer
  // is full.
  bool deliver(void* buffer, jack_nframes_t offset, const TimedBytes& event, bool atOnce) {
    std::uint8_t& sounding = sounding_[event.bytes[0] & 0x0F][event.bytes[1] & 0x7F];
    std::uint8_t& releasedEarly = releasedEarly_[event.bytes[0] & 0x0F][event.bytes[1] & 0x7F];
    const bool release = isRelease(messageOf(event));
    if (release && (atOnce ? sounding == 0 : releasedEarly > 0)) {
      if (!atOnce) --releasedEarly;
      return true;
    }
    if (jack_midi_event_write(buffer, offset, event.bytes, event.size) != 0) return false;
    if (isStrike(messageOf(event)) && sounding < 255) ++sounding;
    if (release && sounding > 0) {
      --sounding;
      if (atOnce && releasedEarly < 255) ++releasedEarly;
    }
    return true;
  }

  static void shutdownCallback(void* self) {
    static_cast<JackMidiOutput*>(self)->serverGone_.store(true, std::memory_order_release);
  }

  enum class Drained { done, stuck, interrupted };

  // Waits until both rings (or, without `timedToo`, the ring of messages that
  // go out at once) are empty and one more cycle has run: stuck when
  // no cycle runs for `stall` (the server is stopped, hung or gone); when
  // `interruptible`, interrupted within a few ms once a signal is pending.
  Drained drain(std::chrono::milliseconds stall, bool interruptible, bool timedToo = true) {
    std::uint64_t seen = cycles_.load(std::memory_order_acquire);
    auto lastCycle = std::chrono::steady_clock::now();
    std::uint64_t emptyAt = 0;
    bool empty = false;
    while (!serverGone_.load(std::memory_order_acquire)) {
      const std::uint64_t cycles = cycles_.load(std::memory_order_acquire);
      if (cycles != seen) {
        seen = cycles;
        lastCycle = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastCycle > stall) {
        return Drained::stuck;
      }
      if (!empty && jack_ringbuffer_read_space(now_.get()) == 0 &&
          (!timedToo || dropped_.load(std::memory_order_relaxed) || jack_ringbuffer_read_space(timed_.get()) == 0)) {
        empty = true;
        emptyAt = cycles;
      }
      if (empty && cycles > emptyAt + 1) return Drained::done;
      if (!interruptible) {
        std::this_thread::sleep_for(interruptCheck);
      } else if (const int signal = sleepFor(std::chrono::nanoseconds(interruptCheck).count());
                 signal != 0 && !isPauseSignal(signal)) {
        return Drained::interrupted;
      }
    }
    return Drained::stuck;
  }

  void close() {
    if (!client_) return;
    if (!serverGone_.load(std::memory_order_acquire)) jack_deactivate(client_.get());
    client_.reset();
  }

  // Closing a client waits for the server's answer, which a stopped server
  // never gives: the client is left to the end of the program, which the
  // server notices whenever it runs again.
  void leaveOpen() {
    if (serverGone_.load(std::memory_order_acquire)) {
      close();
      return;
    }
    leftClient_ = client_.release();
    leftOpen_ = true;
  }

  std::unique_ptr<jack_ringbuffer_t, RingDeleter> timed_;
  std::unique_ptr<jack_ringbuffer_t, RingDeleter> now_;
  JackClient client_;
  jack_port_t* port_ = nullptr;
  std::vector<std::string> destinations_;
  std::uint64_t rate_ = 44100;
  std::atomic<bool> started_{false};
  std::uint32_t heldProgramChange_ = 0;  // until the first note; a program change is never 0
  std::atomic<jack_nframes_t> startFrame_{0};
  std::atomic<std::int64_t> played_{0};  // frames of the tune's time run through
  std::atomic<bool> paused_{false};
  std::atomic<bool> resumed_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> serverGone_{false};
  std::atomic<std::uint64_t> cycles_{0};
  std::int64_t lateFrames_ = 88;  // the late-message threshold in frames
  std::atomic<int> lateCount_{0};
  std::atomic<std::int64_t> worstLateFrames_{0};
  bool leftOpen_ = false;
  std::string releasesHeld_;  // why the releases of an interrupt did not go out
  jack_client_t* leftClient_ = nullptr;  // kept, not closed
  // The process callback's own.
  bool seenCycle_ = false;
  jack_nframes_t lastEnd_ = 0;
  jack_nframes_t stopped_ = 0;  // frames the tune's time stood still
  bool spilled_ = false;  // the last cycle's port buffer was full: what is due waits for room
  std::uint8_t sounding_[16][128] = {};       // strikes written and not yet released
  std::uint8_t releasedEarly_[16][128] = {};  // released at once: the tune's next release is left out
};

constexpr std::string_view prefix = "jack:";

bool claimsJack(std::string_view choice) { return choice.substr(0, prefix.size()) == prefix; }

// The output as the port holds it: the JACK output itself outlives it when
// its client was left open (a stopped server), so that a process callback
// that runs before the program ends never touches freed memory.
JackMidiOutput* keptOpen = nullptr;  // reachable until the end, as it is in use

class JackMidiBackend final : public ClockedOutput {
 public:
  explicit JackMidiBackend(JackMidiOutput* jack) : jack_(jack) {}
  ~JackMidiBackend() override {
    if (jack_->leftOpen()) {
      keptOpen = jack_;
    } else {
      delete jack_;
    }
  }
  JackMidiBackend(const JackMidiBackend&) = delete;
  JackMidiBackend& operator=(const JackMidiBackend&) = delete;

  std::string name() const override { return jack_->name(); }
  std::int64_t outputNanos() override { return jack_->outputNanos(); }
  std::int64_t leadNanos() const override { return jack_->leadNanos(); }
  bool hasRoom() override { return jack_->hasRoom(); }
  MidiResult clockFailure() override { return jack_->clockFailure(); }
  bool lateOnOutput(int& count, std::int64_t& worstNanos) override { return jack_->lateOnOutput(count, worstNanos); }
  MidiResult send(std::uint32_t message, std::uint64_t unit) override { return jack_->send(message, unit); }
  void pause() override { jack_->pause(); }
  void resume() override { jack_->resume(); }
  void releasesSent() override { jack_->releasesSent(); }
  void dropQueued() override { jack_->dropQueued(); }
  MidiResult finish(std::uint64_t unit) override { return jack_->finish(unit); }
  void abandon() override { jack_->abandon(); }
  MidiResult releasesDelivered() override { return jack_->releasesDelivered(); }

 private:
  JackMidiOutput* jack_;
};

MidiResult openJackMidi(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  auto jack = std::make_unique<JackMidiOutput>();
  const MidiResult opened = jack->open(choice.substr(std::min(choice.size(), prefix.size())));
  if (opened != midiOk) return opened;
  const bool foundByName = jack->foundByName;
  output = std::make_unique<JackMidiBackend>(jack.release());
  output->foundByName = foundByName;
  return opened;
}

void listJackMidi(OutputList& entries) {
  JackClient client;
  if (const MidiResult opened = openJackClient("Plinkotone-list", client); opened != midiOk) {
    // The line that says why, without its "JACK: ".
    for (const std::string& line : failureLines(opened))
      entries.push_back({"", line.rfind("JACK: ", 0) == 0 ? line.substr(6) : line});
    if (entries.empty()) entries.push_back({"", "no JACK server answers"});
    return;
  }
  listJackInputs(client.get(), entries);
}

}  // namespace

const BackendDescriptor jackMidiBackend = {
    "JACK MIDI", "jack:PORT for a JACK MIDI input port (jack:fluidsynth-midi:midi_00, or a client name or its start; "
                 "jack: alone, the first JACK synthesizer)",
    claimsJack, openJackMidi, 2, listJackMidi};
