// JACK MIDI output: client "Plinkotone" with one MIDI output port "out",
// connected to JACK MIDI input ports (a synthesizer such as FluidSynth's
// fluidsynth:midi_00, or a monitor).
//
// The tune is timed in the server's frames: the playback follows this
// output's clock, the frames that the process callback has run through, at
// the server's own rate. The playback thread never writes to the port: it
// hands each message, a few cycles ahead of its time, to the frame core's
// lock-free queue, and JACK's process callback writes it into the port
// buffer at its frame, fixed from the tune's first frame (unit x rate / 100
// frames on, to the nearest frame), so that every message lands on its exact
// frame whatever the sound card's clock does against the system's and
// whatever the playback thread's wake-up latency. The callback alone reads
// the server's clock, in the cycle it belongs to, and fixes the tune's first
// frame there: outside a cycle PipeWire's JACK may answer from another clock
// (0 before the first cycle, or its driver's count since boot).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backends.h"
#include "clocked_output.h"
#include "cycle_wake.h"
#include "error_text.h"
#include "frame_core.h"
#include "jack_ports.h"
#include "release_ledger.h"
#include "xrun_exposure.h"

namespace {

// 8191 messages ahead of their time; more wait for room.
constexpr std::size_t timedMessages = 8191;
// Messages that go out at once: the releases of a pause or an interrupt.
constexpr std::size_t atOnceMessages = 4095;
// How long the releases of an interrupted tune may take to go out: a server
// that runs no cycle in this time is stopped or hung, and the program ends
// without waiting for it.
constexpr std::int64_t releasesStallNanos = 300'000'000;
// The server answers a close within a few cycles; one that has not in this
// long has stopped.
constexpr std::int64_t closeLimitNanos = 2'000'000'000;
// The playback and the end of the tune give up on a server that runs no
// cycle for this long.
constexpr std::int64_t stallNanos = 2'000'000'000;
// The end waits this long after the last message written for a report of
// an xrun in its cycle to come (JACK 2 sends it as the next cycle begins).
constexpr std::uint64_t xrunSettleUsecs = 30'000;
// How late the playback thread may wake on a loaded machine: the lead has it
// on top of the cycles, and the tune's first frame is at least this far on
// from the first note's hand-over, so that the notes handed over with it
// make their frames too, however short the cycles.
constexpr std::int64_t wakeMarginNanos = 50'000'000;
constexpr std::int64_t startMarginNanos = 10'000'000;

// Everything that JACK's process callback touches. When the server stands
// still, the client is left open to the program's end, and this with it, so
// that a callback that still runs never touches freed memory.
struct JackStream {
  FrameCore core{timedMessages, atOnceMessages};
  jack_client_t* client = nullptr;  // the output's
  jack_port_t* port = nullptr;
  std::atomic<bool> started{false};     // the playback has handed over the tune's first note
  std::atomic<std::int64_t> played{0};  // frames of the tune's time run through
  std::atomic<bool> serverGone{false};
  // A destination whose connection broke (disconnected, or its client quit):
  // its index in `destinations`, -1 while every one is connected.
  std::atomic<int> lostDestination{-1};
  std::atomic<bool> watching{false};      // our own connections are made; our deactivation ends the watch
  // Fixed before activation, and the stream's own: a client left open to the
  // program's end still calls back after the output has gone.
  std::vector<std::string> destinations;
  std::int64_t lateFrames = 88;    // the late-message threshold in frames
  std::int64_t marginFrames = 441;  // the tune's first frame is at least this far on from the cycle that sees it
  std::uint64_t rate = 44100;
  std::atomic<int> lateCount{0};
  std::atomic<std::int64_t> worstLateFrames{0};
  std::atomic<std::uint64_t> clockJumps{0};
  // The ledger of what the server took: a message counts only once it is
  // written into a cycle's port buffer. pause() and dropQueued() ask for the
  // releases of every note that sounds by it; the callback writes them, over
  // as many cycles as their room takes.
  ReleaseLedger ledger;
  // The process callback's own, in the frames of its own count (CycleClock):
  // the server's frame time is read only in the cycle it belongs to.
  CycleClock clock;
  bool seenCycle = false;
  bool originSet = false;
  std::uint64_t origin = 0;   // the tune's first frame
  std::uint64_t lastEnd = 0;
  std::uint64_t stopped = 0;  // frames the tune's time stood still
  bool spilled = false;       // the last cycle's port buffer was full: what is due waits for room
  // The messages written about the server's xruns, which a receiver behind
  // its cycle may not have got.
  XrunExposure xruns;

  // The port's wait, woken at the end of a cycle.
  CycleWake wake;
  JackStream() = default;
  JackStream(const JackStream&) = delete;
  JackStream& operator=(const JackStream&) = delete;

  // The cycle's frame time and start time (0: unknown), as the server has
  // them.
  struct CycleTimes {
    jack_nframes_t serverFrame = 0;
    jack_time_t usecs = 0;
  };
  CycleTimes cycleTimes() const {
    CycleTimes times;
    jack_time_t nextUsecs = 0;
    float periodUsecs = 0;
    if (jack_get_cycle_times(client, &times.serverFrame, &times.usecs, &nextUsecs, &periodUsecs) != 0) {
      times.serverFrame = jack_last_frame_time(client);
      times.usecs = 0;
    }
    return times;
  }

  // The cycle's first frame on the callback's own count.
  std::uint64_t cycleStart(jack_nframes_t serverFrame, jack_time_t usecs, jack_nframes_t frames) {
    const std::uint64_t jumpsBefore = clock.jumps();
    const std::uint64_t start = clock.cycle(serverFrame, usecs, frames, rate);
    if (clock.jumps() != jumpsBefore) clockJumps.fetch_add(1, std::memory_order_relaxed);
    return start;
  }

  // One cycle: the messages that go out at once first, then those whose
  // frame is in this cycle (or has passed: at once, in order). The tune's
  // first frame is fixed in the first cycle that sees its first note handed
  // over, a few cycles on. While the playback is paused the tune's time
  // stands still: the cycle's frames are counted as stopped, and every later
  // message moves by them.
  //
  // A receiver reads the port buffer in place, once in a cycle, after this
  // callback has run; but a callback held up (the program stopped and
  // continued, or kept off the processor) can run twice before the receiver
  // reads, and the second run's clearing lost what the first had written:
  // - run again in the cycle it ran last, it leaves the buffer as the first
  //   run filled it;
  // - the first run after cycles it did not run may be served as the server
  //   begins the next one, and run again at once for that one: it writes
  //   nothing.
  // What is due then waits for the next run.
  void process(jack_nframes_t frames) {
    const std::uint64_t ranAt = jack_get_time();
    const CycleTimes times = cycleTimes();
    if (clock.repeats(times.serverFrame, times.usecs)) {
      xruns.run(ranAt, true, 0);
      return;
    }
    void* buffer = jack_port_get_buffer(port, frames);
    jack_midi_clear_buffer(buffer);
    const std::uint64_t start = cycleStart(times.serverFrame, times.usecs, frames);
    const std::uint64_t end = start + frames;
    const bool heldUp = clock.afterSkipped();
    // The ask for releases before the flow: it comes after the pause or the
    // drop that it serves, which this cycle then sees too.
    const bool releasing = ledger.releasing();
    const bool paused = core.flow.paused();
    // The frames from the end of the last cycle seen to this one, skipped
    // while the program was stopped, count as stopped as well.
    const bool resumed = core.flow.takeResumed();
    if (seenCycle && (paused || resumed)) stopped += paused ? end - lastEnd : start - lastEnd;
    seenCycle = true;
    lastEnd = end;
    if (!originSet && started.load(std::memory_order_acquire)) {
      const std::uint64_t cycles =
          std::max<std::uint64_t>(2, (static_cast<std::uint64_t>(marginFrames) + frames - 1) / frames);
      origin = start + cycles * frames;
      stopped = 0;
      originSet = true;
    }

    jack_nframes_t lastOffset = 0;
    bool full = heldUp;
    for (const FramedMessage* event; !full && (event = core.atOnce.front()) != nullptr;) {
      full = !deliver(buffer, lastOffset, event->message, true);
      if (!full) core.atOnce.pop();
    }
    if (releasing && !full)
      full = !ledger.releaseSounding(
          [&](MidiMessage release) { return writeMessage(buffer, lastOffset, release); }, paused);
    if (core.flow.dropped()) {
      core.timed.popAll();
    } else if (!paused && originSet) {
      for (const FramedMessage* event; !full && (event = core.timed.front()) != nullptr;) {
        const auto ahead = static_cast<std::int64_t>(origin + event->frame + stopped - start);
        if (ahead >= static_cast<std::int64_t>(frames)) break;
        jack_nframes_t offset = ahead < 0 ? lastOffset : static_cast<jack_nframes_t>(ahead);
        if (offset < lastOffset) offset = lastOffset;  // a port buffer's events run forward in time
        full = !deliver(buffer, offset, event->message, false);  // full: next cycle
        if (full) break;
        lastOffset = offset;
        core.timed.pop();
        // Late: its frame had passed before this cycle, and not because the
        // cycles before were full of the messages due with it.
        const auto late = static_cast<std::int64_t>(offset) - ahead;
        if (!spilled && late > lateFrames) {
          lateCount.fetch_add(1, std::memory_order_relaxed);
          if (late > worstLateFrames.load(std::memory_order_relaxed))
            worstLateFrames.store(late, std::memory_order_relaxed);
        }
      }
      if (!heldUp) spilled = full;
    }
    if (originSet && end > origin + stopped)
      played.store(static_cast<std::int64_t>(end - origin - stopped), std::memory_order_release);
    xruns.run(ranAt, heldUp, jack_midi_get_event_count(buffer));
    ledger.endCycle();
    core.endCycle();
    wake.cycleEnded(played.load(std::memory_order_relaxed));
  }

  // Writes a message into the port buffer at `offset` as the ledger wants
  // it: each note released once at the receiver. False when the buffer is
  // full.
  bool deliver(void* buffer, jack_nframes_t offset, MidiMessage message, bool atOnce) {
    if (!ledger.wanted(message, atOnce)) return true;
    if (!writeMessage(buffer, offset, message)) return false;
    ledger.delivered(message, atOnce);
    return true;
  }

  static bool writeMessage(void* buffer, jack_nframes_t offset, MidiMessage message) {
    const std::uint8_t status = statusOf(message);
    const std::uint8_t bytes[3] = {status, data1Of(message), data2Of(message)};
    return jack_midi_event_write(buffer, offset, bytes, static_cast<std::size_t>(messageLength(status))) == 0;
  }

  static int processCallback(jack_nframes_t frames, void* self) {
    static_cast<JackStream*>(self)->process(frames);
    return 0;
  }

  // JACK's notification thread, not the process callback: a connection of
  // our port that breaks while the tune plays.
  static void connectCallback(jack_port_id_t a, jack_port_id_t b, int connected, void* self) {
    auto& stream = *static_cast<JackStream*>(self);
    if (connected != 0 || !stream.watching.load(std::memory_order_acquire)) return;
    jack_port_t* const first = jack_port_by_id(stream.client, a);
    jack_port_t* const second = jack_port_by_id(stream.client, b);
    jack_port_t* const other = first == stream.port ? second : second == stream.port ? first : nullptr;
    if (other == nullptr) return;
    const char* const name = jack_port_name(other);
    for (std::size_t k = 0; name != nullptr && k < stream.destinations.size(); ++k) {
      if (stream.destinations[k] == name) {
        int none = -1;
        stream.lostDestination.compare_exchange_strong(none, static_cast<int>(k), std::memory_order_acq_rel);
        stream.wake.now();
      }
    }
  }

  // The notification thread: the server reports an xrun, some client's
  // cycle not finished in time.
  static int xrunCallback(void* self) {
    static_cast<JackStream*>(self)->xruns.reported(jack_get_time());
    return 0;
  }

  static void shutdownCallback(void* self) {
    static_cast<JackStream*>(self)->serverGone.store(true, std::memory_order_release);
    static_cast<JackStream*>(self)->wake.now();
  }
};

class JackMidiOutput final : public ClockedOutput {
 public:
  MidiResult open(std::string_view choice) {
    const MidiResult opened = openJackClient("Plinkotone", client_);
    if (opened != midiOk) return opened;
    stream_->client = client_.get();
    stream_->port = jack_port_register(client_.get(), "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (stream_->port == nullptr) return failWith(midiError, "Cannot register the JACK port Plinkotone:out");
    const MidiResult found = choice.empty() ? defaultDestination() : namedDestinations(choice);
    if (found != midiOk) return found;
    rate_ = jack_get_sample_rate(client_.get());
    stream_->lateFrames = framesOfNanos(lateThresholdNanos, rate_);
    stream_->marginFrames = framesOfNanos(startMarginNanos, rate_);
    stream_->rate = rate_;
    jack_set_process_callback(client_.get(), JackStream::processCallback, stream_.get());
    jack_on_shutdown(client_.get(), JackStream::shutdownCallback, stream_.get());
    jack_set_xrun_callback(client_.get(), JackStream::xrunCallback, stream_.get());
    stream_->destinations = destinations_;
    jack_set_port_connect_callback(client_.get(), JackStream::connectCallback, stream_.get());
    if (const int activated = jack_activate(client_.get()); activated != 0)
      return failWith(midiError, "Cannot activate the JACK client - error " + std::to_string(activated));
    const std::string source = jack_port_name(stream_->port);
    for (const std::string& destination : destinations_) {
      const int connected = jack_connect(client_.get(), source.c_str(), destination.c_str());
      if (connected != 0 && connected != EEXIST)
        return failWith(midiError, "Cannot connect " + source + " to " + destination + " - " + jackErrorText(connected));
    }
    stream_->watching.store(true, std::memory_order_release);
    return midiOk;
  }

  ~JackMidiOutput() override { close(); }
  JackMidiOutput() = default;
  JackMidiOutput(const JackMidiOutput&) = delete;
  JackMidiOutput& operator=(const JackMidiOutput&) = delete;

  // Its moves are the cycles run; its clock fails when the server or a
  // destination goes away.
  Look look() override {
    Look look;
    look.nanos = nanosOfFrames(static_cast<std::uint64_t>(stream_->played.load(std::memory_order_acquire)), rate_);
    look.moves = stream_->core.cycles.load(std::memory_order_acquire);
    look.room = stream_->core.hasRoom();
    if (serverGone()) {
      look.failure = failWith(midiError, "The JACK server went away before the tune ended");
    } else {
      look.failure = destinationLost();
    }
    return look;
  }

  // The lead is four cycles: the cycle that takes a message must not have
  // begun when it arrives, though the playback only looks at the clock
  // every few ms; and the time that the playback thread may wake late on a
  // loaded machine, which at a small period (64 frames, 1.45 ms) is many
  // cycles.
  Terms terms() const override {
    Terms terms;
    const std::uint64_t period = client_ ? jack_get_buffer_size(client_.get()) : 0;
    terms.leadNanos = nanosOfFrames(4 * period, rate_) + wakeMarginNanos;
    terms.releasesByLedger = true;
    terms.stallNanos = stallNanos;
    terms.releasesStallNanos = releasesStallNanos;
    return terms;
  }

  std::string name() const override { return "JACK MIDI " + destinationList(); }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    if (serverGone()) return failWith(midiError, "Cannot send to JACK - the JACK server has gone");
    const bool atOnce = stream_->core.flow.atOnce();
    if (!stream_->started.load(std::memory_order_relaxed) && !atOnce) {
      // The program change comes before the playback sets itself up (real-
      // time priority can take 0.1 s): it waits for the first note and goes
      // out on that note's frame, so that the tune's start is fixed where
      // its opening notes can still make it.
      if (isProgramChange(statusOf(message))) {
        heldProgramChange_ = message;
        return midiOk;
      }
      stream_->started.store(true, std::memory_order_release);
      if (heldProgramChange_ != 0) {
        const MidiResult held = queue(false, std::exchange(heldProgramChange_, 0u), 0);
        if (held != midiOk) return held;
      }
    }
    return queue(atOnce, message, unit);
  }

  void pause() override {
    stream_->core.flow.pause();
    askForReleases();
  }
  void resume() override { stream_->core.flow.resume(); }
  void dropQueued() override {
    stream_->core.flow.drop();
    askForReleases();
  }

  // The ledger's count, and the late messages as the process callback saw
  // them go out; once the stream is let go, the ledger's count kept of it.
  Account account() override {
    Account account;
    account.releasesDelivered = releasesHeld_.empty() ? midiOk : failWith(midiError, releasesHeld_);
    account.countsLate = true;
    if (!stream_) {
      account.releasedAtDestination = releasedAtAbandon_;
      return account;
    }
    account.releasedAtDestination = stream_->ledger.releasedOrSounding();
    account.stillSounding = stream_->ledger.notesStillSounding();
    account.lateCount = stream_->lateCount.load(std::memory_order_relaxed);
    account.worstLateNanos =
        nanosOfFrames(static_cast<std::uint64_t>(stream_->worstLateFrames.load(std::memory_order_relaxed)), rate_);
    return account;
  }

  int armWake(std::int64_t nanos) override {
    return stream_->wake.arm(framesReachingNanos(nanos, rate_));
  }

  // The playback has waited until the output's clock reached `unit`: what
  // is left is every message written into a cycle that has ended, and long
  // enough after the last for an xrun in its cycle to be reported. It sounds
  // nothing of its own, so it is silent at once.
  bool reached(Stage stage, std::uint64_t) override {
    switch (stage) {
      case Stage::tunePlayed: return stream_->core.handedOverGone() && stream_->xruns.settled(xrunSettleUsecs);
      case Stage::silent: return true;
      case Stage::releasesOut: return stream_->core.handedOverGone() && ledgerReleased();
    }
    return true;
  }

  void endsAs(const Ending& ending) override { ending_ = ending; }

  // The end waited until every message was written into a cycle that has
  // ended; a server that stood still keeps the client open.
  MidiResult finish(std::uint64_t) override {
    if (const MidiResult lost = destinationLost(); lost != midiOk) {
      close();
      return lost;
    }
    const bool gone = serverGone();
    // Read before the stream is let go with the client.
    const std::string left = stillSoundingText(stream_->ledger.notesStillSounding());
    const int exposed = stream_->xruns.exposed();
    const int reports = stream_->xruns.reportsExposing();
    if (ending_.stoodStill) {
      leaveOpen();
    } else {
      close();
    }
    if (gone) return failWith(midiError, "The JACK server went away before the tune ended");
    if (ending_.stoodStill)
      return failWith(midiError, "The JACK server stopped running the tune's cycles" + (left.empty() ? "" : "; " + left));
    if (exposed > 0)
      return failWith(midiError, "The JACK server reported " + std::to_string(reports) +
                                     (reports == 1 ? " xrun" : " xruns") + " while the tune played: up to " +
                                     std::to_string(exposed) + (exposed == 1 ? " message" : " messages") +
                                     " may not have reached " + destinationList());
    return midiOk;
  }

  // The releases just sent went out in the next cycle, whatever their time;
  // a server that ran no cycle soon was not waited for, and what it did not
  // take is lost with the program (its process callback ends with it).
  void abandon() override {
    releasedAtAbandon_ = stream_->ledger.releasedOrSounding();
    // A destination that went away stops the tune, not the server: the
    // client closes as at any other end.
    const bool serverStoodStill =
        ending_.stoodStill && stream_->lostDestination.load(std::memory_order_acquire) < 0;
    if (!serverStoodStill && !serverGone()) {
      close();
      return;
    }
    if (!stream_->core.atOnce.empty() || !ledgerReleased())
      releasesHeld_ = serverGone() ? "the JACK server has gone" : "the JACK server is not running";
    leaveOpen();
  }

 private:
  bool serverGone() const { return stream_->serverGone.load(std::memory_order_acquire); }

  std::string destinationList() const {
    std::string list;
    for (const std::string& d : destinations_) list += (list.empty() ? "" : ", ") + d;
    return list;
  }

  // The tune cannot reach a destination whose connection broke: said once,
  // with what may still sound there (struck by what it took, not released).
  MidiResult destinationLost() {
    const int lost = stream_->lostDestination.load(std::memory_order_acquire);
    if (lost < 0) return midiOk;
    if (lostFailure_ == midiOk) {
      std::string text = "The JACK MIDI input " + destinations_[static_cast<std::size_t>(lost)] +
                         " went away mid-tune (disconnected, or its program quit)";
      if (const std::string left = stillSoundingText(stream_->ledger.notesStillSounding()); !left.empty())
        text += "; " + left;
      lostFailure_ = failWith(midiError, text);
    }
    return lostFailure_;
  }

  void askForReleases() { stream_->ledger.askForReleases(); }
  bool ledgerReleased() const { return stream_->ledger.released(); }

  // Hands a message over to the process callback, in the tune's frames.
  MidiResult queue(bool atOnce, std::uint32_t message, std::uint64_t unit) {
    const FramedMessage event{framesOfUnits(unit, rate_), message};
    if (!(atOnce ? stream_->core.atOnce : stream_->core.timed).push(event))
      return failWith(midiError, "Cannot send to JACK - the server has stopped taking messages");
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

  // A server stopped since the tune's last cycle would hold the close up
  // for as long as it stands: the client is then left to the program's end,
  // and the stream with it.
  void close() {
    if (!client_) return;
    stream_->watching.store(false, std::memory_order_release);
    if (!closeJackClientWithin(client_, !serverGone(), closeLimitNanos)) keepToTheEnd(std::move(stream_));
  }

  // Closing a client waits for the server's answer, which a stopped server
  // never gives: the client is left to the end of the program, which the
  // server notices whenever it runs again.
  void leaveOpen() {
    if (serverGone()) {
      close();
      return;
    }
    keepToTheEnd(std::move(client_));
    keepToTheEnd(std::move(stream_));
  }

  std::unique_ptr<JackStream> stream_ = std::make_unique<JackStream>();
  JackClient client_;
  std::vector<std::string> destinations_;
  std::uint64_t rate_ = 44100;
  std::uint32_t heldProgramChange_ = 0;  // until the first note; a program change is never 0
  std::string releasesHeld_;  // why the releases of an interrupt did not go out
  int releasedAtAbandon_ = 0;  // the ledger's count, kept once the stream is let go
  MidiResult lostFailure_ = midiOk;
  Ending ending_;
};

constexpr std::string_view prefix = "jack:";

bool claimsJack(std::string_view choice) { return choice.substr(0, prefix.size()) == prefix; }

MidiResult openJackMidi(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  auto jack = std::make_unique<JackMidiOutput>();
  const MidiResult opened = jack->open(choice.substr(std::min(choice.size(), prefix.size())));
  if (opened != midiOk) return opened;
  output = std::move(jack);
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
