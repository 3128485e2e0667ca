// The core of the outputs timed in a stream's frames, with the port's waits
// on it, on the virtual clock: a fake server runs the core's cycles as that
// clock moves, the way JACK's process callback, the synthesizer's audio
// thread or a sequencer queue's timer moves its output's clock. Each case is
// one such way (rate, cycle, queue size, lead), driven through frame
// rounding, back-pressure, Ctrl-Z, Ctrl-C and a server that stops.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "clocked_output.h"
#include "cycle_wake.h"
#include "console.h"
#include "error_text.h"
#include "events.h"
#include "frame_core.h"
#include "message.h"
#include "playback.h"
#include "playback_services.h"
#include "release_ledger.h"
#include "test_support.h"
#include "xrun_exposure.h"

namespace {

constexpr std::int64_t ms = 1'000'000;

struct StreamCase {
  const char* what;
  std::uint64_t rate;         // frames per second
  std::uint64_t cycleFrames;  // frames per cycle
  std::size_t capacity;       // messages the timed queue holds
  std::int64_t lead;          // how far ahead the playback hands messages over
};

// What the fake server delivered: each message with the server frame it
// went out at, and the frames the tune's time had stood still by then.
struct Delivered {
  MidiMessage message;
  std::uint64_t frame;
  std::uint64_t stopped;
  bool atOnce;
  bool paused;  // went out while the tune was paused
};

struct StreamLog {
  std::vector<Delivered> delivered;
  std::vector<std::uint64_t> units;  // of the tune's messages as handed over, in order
  std::uint64_t startFrame = 0;
  std::size_t mostQueued = 0;
  ClockedOutput::Ending ending;
  bool endingTold = false;
  std::string closedBy;  // "finish" or "abandon"
};

// A stream on the core: its server runs one cycle every cycleFrames / rate
// of the virtual clock (until stopAt), lazily, whenever the port asks it
// something.
class FakeStream final : public ClockedOutput {
 public:
  FakeStream(const StreamCase& c, StreamLog& log) : case_(c), log_(log), core_(c.capacity, 64), nextCycle_(clockNanos()) {}

  std::int64_t stopAt = -1;  // the server stops running cycles at this clock time
  // Called before each message that the port sends, with its index.
  std::function<void(std::size_t index)> beforeSend;

  std::string name() const override { return std::string("the ") + case_.what; }
  Look look() override {
    runCycles();
    Look look;
    look.nanos = nanosOfFrames(played_, case_.rate);
    look.moves = core_.cycles.load();
    look.room = core_.hasRoom();
    return look;
  }
  void pause() override {
    runCycles();
    core_.flow.pause();
  }
  // The server ran on while the program was stopped: those cycles were
  // paused ones.
  void resume() override {
    runCycles();
    core_.flow.resume();
  }
  void dropQueued() override { core_.flow.drop(); }
  Terms terms() const override {
    Terms terms;
    terms.leadNanos = case_.lead;
    terms.stallNanos = 2'000 * ms;
    terms.releasesStallNanos = 300 * ms;
    return terms;
  }
  // Played up to the unit, and the releases out, once what was handed over
  // has gone; silent at once.
  bool reached(Stage stage, std::uint64_t) override {
    runCycles();
    return stage == Stage::silent || core_.handedOverGone();
  }
  void endsAs(const Ending& ending) override {
    log_.ending = ending;
    log_.endingTold = true;
  }
  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    if (beforeSend) beforeSend(sent_++);
    runCycles();
    const bool atOnce = core_.flow.atOnce();
    if (!started_ && !atOnce) {
      // Two cycles on, as JACK's first frame.
      log_.startFrame = serverFrame_ + 2 * case_.cycleFrames;
      started_ = true;
    }
    if (!atOnce) log_.units.push_back(unit);
    const FramedMessage framed{log_.startFrame + framesOfUnits(unit, case_.rate), message};
    if (!(atOnce ? core_.atOnce : core_.timed).push(framed)) return failWith(midiError, "the test's queue is full");
    if (!atOnce) log_.mostQueued = std::max(log_.mostQueued, ++queued_);
    return midiOk;
  }
  MidiResult finish(std::uint64_t) override {
    log_.closedBy = "finish";
    return midiOk;
  }
  void abandon() override { log_.closedBy = "abandon"; }

 private:
  void runCycles() {
    const std::int64_t cycleNanos = nanosOfFrames(case_.cycleFrames, case_.rate);
    for (const std::int64_t now = clockNanos(); nextCycle_ <= now; nextCycle_ += cycleNanos) {
      if (stopAt >= 0 && nextCycle_ >= stopAt) return;
      runCycle();
    }
  }

  // As JACK's process callback: what goes out at once, then the tune's
  // messages due in this cycle; while paused its frames count as stopped.
  void runCycle() {
    const std::uint64_t cycleStart = serverFrame_;
    const std::uint64_t cycleEnd = cycleStart + case_.cycleFrames;
    const bool paused = core_.flow.paused();
    if (paused) stopped_ += case_.cycleFrames;
    for (const FramedMessage* m; (m = core_.atOnce.front()) != nullptr; core_.atOnce.pop())
      log_.delivered.push_back({m->message, cycleStart, stopped_, true, paused});
    if (core_.flow.dropped()) {
      core_.timed.popAll();
      queued_ = 0;
    } else if (!paused) {
      for (const FramedMessage* m; (m = core_.timed.front()) != nullptr && m->frame + stopped_ < cycleEnd;
           core_.timed.pop()) {
        log_.delivered.push_back({m->message, std::max(m->frame + stopped_, cycleStart), stopped_, false, false});
        --queued_;
      }
    }
    serverFrame_ = cycleEnd;
    if (started_ && cycleEnd > log_.startFrame + stopped_) played_ = cycleEnd - log_.startFrame - stopped_;
    core_.endCycle();
  }

  StreamCase case_;
  StreamLog& log_;
  FrameCore core_;
  std::int64_t nextCycle_;
  std::uint64_t serverFrame_ = 1'000'000;
  std::uint64_t stopped_ = 0;
  std::uint64_t played_ = 0;
  std::size_t queued_ = 0;
  std::size_t sent_ = 0;
  bool started_ = false;
};

struct Played {
  int result = 0;
  std::string printed;
  std::string err;
  StreamLog log;
};

Played playOnStream(const StreamCase& c, const std::string& notes, int count, int tempoUnits,
                    const std::function<void(FakeStream&)>& setUp = {}) {
  Played played;
  tempo = tempoUnits;
  useVirtualClock(true);
  played.err = capturedStderr([&] {
    played.printed = capturedConsole([&] {
      played.result = playNoteString(notes, count, [&] {
        auto output = std::make_unique<FakeStream>(c, played.log);
        if (setUp) setUp(*output);
        return adoptOutput(std::move(output));
      });
    });
  });
  useVirtualClock(false);
  return played;
}

// JACK at a rate that is not a multiple of 100 (a unit is 220.5 frames) and
// a small period; the synthesizer's 2048-frame blocks; a sequencer queue's
// time on a 1 ms timer, in microseconds, with a small pool.
const StreamCase cases[] = {
    {"JACK server", 22050, 64, 8191, 4 * 64 * 1'000 * ms / 22050 + 50 * ms},
    {"synthesizer stream", 44100, 2048, 4096, 2 * 2048 * 1'000 * ms / 44100 + 100 * ms},
    {"sequencer queue", 1'000'000, 1'000, 16, 999 * ms},
};

// The tune's messages, in order, as the server delivered them.
std::vector<Delivered> tuneMessages(const StreamLog& log) {
  std::vector<Delivered> tune;
  for (const Delivered& d : log.delivered)
    if (!d.atOnce) tune.push_back(d);
  return tune;
}

}  // namespace

TEST(FrameCore, EveryMessageGoesOutOnItsFrameRoundedToTheNearest) {
  for (const StreamCase& c : cases) {
    const Played p = playOnStream(c, "C 4Ch2D 4E 4G 4A 4", 5, 7);
    ASSERT_EQ(p.result, 0) << c.what << ": " << p.printed;
    const std::vector<Delivered> tune = tuneMessages(p.log);
    ASSERT_EQ(tune.size(), p.log.units.size()) << c.what;
    ASSERT_EQ(tune.size(), 11u) << c.what;  // the program change, five strikes and five releases
    for (std::size_t k = 0; k < tune.size(); ++k) {
      // The nearest frame to unit x rate / 100 from the tune's first.
      const auto offBy = static_cast<std::int64_t>(tune[k].frame - p.log.startFrame) * 100 -
                         static_cast<std::int64_t>(p.log.units[k] * c.rate);
      EXPECT_LE(offBy, 50) << c.what << ", message " << k;
      EXPECT_GT(offBy, -50) << c.what << ", message " << k;
    }
    // The end waited until everything had gone out, and says it played.
    EXPECT_EQ(p.log.closedBy, "finish") << c.what;
    ASSERT_TRUE(p.log.endingTold) << c.what;
    EXPECT_TRUE(p.log.ending.played) << c.what;
    EXPECT_FALSE(p.log.ending.stoodStill) << c.what;
    EXPECT_EQ(p.err, "") << c.what;
  }
}

TEST(FrameCore, AFullQueueHoldsThePlaybackBackAndNothingMovesForIt) {
  // Into a queue of three, handed over a second ahead: the playback waits
  // for room, and each message still goes out on its frame.
  for (StreamCase c : cases) {
    c.capacity = 3;
    c.lead = 1'000 * ms;
    const Played p = playOnStream(c, "C 4D 4E 4F 4G 4A 4B 4C 5", 8, 10);
    ASSERT_EQ(p.result, 0) << c.what << ": " << p.printed;
    EXPECT_EQ(p.log.mostQueued, 3u) << c.what;
    const std::vector<Delivered> tune = tuneMessages(p.log);
    ASSERT_EQ(tune.size(), 17u) << c.what;
    for (std::size_t k = 0; k < tune.size(); ++k)
      EXPECT_EQ(tune[k].frame, p.log.startFrame + framesOfUnits(p.log.units[k], c.rate)) << c.what << ", " << k;
  }
}

TEST(FrameCore, CtrlZReleasesAtOnceAndTheTuneKeepsItsFramesAfterTheGap) {
  for (const StreamCase& c : cases) {
    // Ctrl-Z once the chord's second note is handed over; a helper process
    // continues the stopped program.
    pid_t helper = -1;
    const Played p = playOnStream(c, "Ch2C 4E 4G 4", 3, 10, [&](FakeStream& out) {
      out.beforeSend = [&](std::size_t index) {
        if (index == 2 && helper == -1) helper = stopUntilContinuedBy(100000);
      };
    });
    waitpid(helper, nullptr, 0);
    ASSERT_EQ(p.result, 0) << c.what << ": " << p.printed;
    std::vector<MidiMessage> atOnce;
    for (const Delivered& d : p.log.delivered) {
      if (!d.atOnce) continue;
      EXPECT_TRUE(d.paused) << c.what;
      atOnce.push_back(d.message);
    }
    EXPECT_EQ(atOnce, (std::vector<MidiMessage>{releaseOf(0, 60), releaseOf(0, 64)})) << c.what;
    const std::vector<Delivered> tune = tuneMessages(p.log);
    ASSERT_EQ(tune.size(), p.log.units.size()) << c.what;
    EXPECT_GT(tune.back().stopped, 0u) << c.what << ": the tune's time stood still";
    for (std::size_t k = 0; k < tune.size(); ++k) {
      EXPECT_EQ(tune[k].frame, p.log.startFrame + tune[k].stopped + framesOfUnits(p.log.units[k], c.rate))
          << c.what << ", message " << k;
    }
  }
}

TEST(FrameCore, CtrlCDropsWhatIsQueuedAndReleasesWhatWasStruck) {
  for (const StreamCase& c : cases) {
    const Played p = playOnStream(c, "Ch2C 4E 4G 4A 4", 4, 10, [&](FakeStream& out) {
      out.beforeSend = [](std::size_t index) {
        if (index == 2) std::raise(SIGINT);
      };
    });
    EXPECT_EQ(p.result, 128 + SIGINT) << c.what;
    EXPECT_EQ(p.log.closedBy, "abandon") << c.what;
    ASSERT_TRUE(p.log.endingTold) << c.what;
    EXPECT_FALSE(p.log.ending.stoodStill) << c.what;
    // Nothing of the tune after the releases; the releases are those of the
    // notes struck: the chord's two.
    bool released = false;
    std::vector<MidiMessage> atOnce;
    for (const Delivered& d : p.log.delivered) {
      if (d.atOnce) {
        released = true;
        atOnce.push_back(d.message);
      } else {
        EXPECT_FALSE(released) << c.what << ": a queued message went out after the drop";
      }
    }
    EXPECT_EQ(atOnce, (std::vector<MidiMessage>{releaseOf(0, 60), releaseOf(0, 64)})) << c.what;
    EXPECT_NE(p.err.find("stopped by SIGINT; released 2 sounding notes"), std::string::npos) << c.what << p.err;
  }
}

TEST(FrameCore, AServerThatStopsIsOneFailureAndIsLeftAsItIs) {
  for (const StreamCase& c : cases) {
    const Played p = playOnStream(c, "C 4D 4E 4F 4G 4", 5, 10, [&](FakeStream& out) { out.stopAt = clockNanos() + 60 * ms; });
    EXPECT_EQ(p.result, static_cast<int>(midiError)) << c.what;
    // Said after the stream's own budget (its terms' 2 s), not the port's.
    const std::string failure = std::string("the ") + c.what + " has stopped playing: its clock has not moved for 2 s";
    EXPECT_NE(p.printed.find(failure), std::string::npos) << c.what << ": " << p.printed;
    EXPECT_EQ(p.printed.find(failure), p.printed.rfind(failure)) << c.what << ": said once";
    EXPECT_EQ(p.log.closedBy, "abandon") << c.what;
    ASSERT_TRUE(p.log.endingTold) << c.what;
    EXPECT_TRUE(p.log.ending.stoodStill) << c.what;
  }
}

// The callback's own frame count, cycle by cycle: what the server's frame
// time does (PipeWire's JACK can jump it), and where each cycle starts on the
// count. Jumps count as the cycle before; skipped cycles that the system's
// time confirms count in full, and the cycle after them says so; a run again
// in the cycle counted last is known by its times.
TEST(CycleClock, FollowsTheCyclesAndNotTheServersJumps) {
  struct Cycle {
    std::uint32_t serverFrame;
    std::uint64_t usecs;
    std::uint32_t frames;
    std::uint64_t start;  // expected on the count
    bool afterSkipped;    // expected: cycles that the callback did not run came before it
  };
  struct Case {
    const char* what;
    std::vector<Cycle> cycles;
    std::uint64_t jumps;
  };
  // 48 kHz: 1024 frames are 21333 us.
  const std::vector<Case> cases = {
      {"steady cycles, the frame time wrapping",
       {{0xFFFFF800u, 1'000'000, 1024, 0, false}, {0xFFFFFC00u, 1'021'333, 1024, 1024, false},
        {0u, 1'042'666, 1024, 2048, false}},
       0},
      {"three cycles skipped, as the time says",
       {{5000, 1'000'000, 1024, 0, false}, {5000 + 4096, 1'085'333, 1024, 4096, true},
        {5000 + 5120, 1'106'666, 1024, 5120, false}},
       0},
      {"a jump forward to the driver's count since boot",
       {{39936, 1'000'000, 1024, 0, false}, {131'712'483, 1'021'333, 1024, 1024, false},
        {131'713'507, 1'042'666, 1024, 2048, false}},
       1},
      {"a jump back to 0",
       {{131'712'483, 1'000'000, 1024, 0, false}, {0, 1'021'333, 1024, 1024, false}, {1024, 1'042'666, 1024, 2048, false}},
       1},
      {"the quantum changed from 1024 to 256",
       {{0, 1'000'000, 1024, 0, false}, {1024, 1'021'333, 256, 1024, false}, {1280, 1'026'666, 256, 1280, false}},
       0},
      {"no system time: any other step is a jump",
       {{0, 0, 256, 0, false}, {256, 0, 256, 256, false}, {256 + 4096, 0, 256, 512, false}},
       1},
  };
  for (const Case& c : cases) {
    CycleClock clock;
    for (std::size_t k = 0; k < c.cycles.size(); ++k) {
      const Cycle& cycle = c.cycles[k];
      EXPECT_FALSE(clock.repeats(cycle.serverFrame, cycle.usecs)) << c.what << ", " << k;
      EXPECT_EQ(clock.cycle(cycle.serverFrame, cycle.usecs, cycle.frames, 48000), cycle.start) << c.what << ", " << k;
      EXPECT_EQ(clock.afterSkipped(), cycle.afterSkipped) << c.what << ", " << k;
    }
    EXPECT_EQ(clock.jumps(), c.jumps) << c.what;
  }
  // Run again in the cycle it ran last: the same frame time and start time.
  CycleClock clock;
  clock.cycle(5000, 1'000'000, 1024, 48000);
  EXPECT_TRUE(clock.repeats(5000, 1'000'000));
  EXPECT_FALSE(clock.repeats(5000, 0));  // without a system time, never
}

// What the server's xruns may have cost the receivers, run by run: the
// messages written within the window about each report count, each once;
// those far from any report, and reports that come with the program's own
// hold-up, do not.
TEST(XrunExposure, CountsTheMessagesWrittenAboutEachReport) {
  struct Step {
    std::uint64_t usecs;
    std::uint32_t written = 0;
    bool heldUp = false;
    bool report = false;  // the server reports an xrun just before this run, seen at its time less 1 ms
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int exposed;
    int reports;
  };
  // A window of 100 ms; the times in microseconds.
  const std::vector<Case> cases = {
      {"no report", {{1'000'000, 3}, {1'005'000, 2}}, 0, 0},
      {"a report after cycles that wrote: those within the window",
       {{1'000'000, 3}, {1'150'000, 2}, {1'200'000, 1}, {1'210'000, 0, false, true}}, 3, 1},
      {"and the cycles after it, within the window",
       {{1'000'000, 1, false, true}, {1'050'000, 2}, {1'098'000, 4}, {1'200'000, 8}}, 7, 1},
      {"two reports over the same cycles count them once",
       {{1'000'000, 2}, {1'010'000, 0, false, true}, {1'020'000, 3, false, true}, {1'030'000, 0, false, true}}, 5, 3},
      {"a report while nothing was written costs nothing", {{1'000'000, 0, false, true}, {2'000'000, 5}}, 0, 1},
      {"reports that come with the program held up are its own",
       {{1'000'000, 2}, {1'300'000, 0, true}, {1'310'000, 9, false, true}, {1'320'000, 4}}, 0, 0},
      {"and one long after the hold-up is not",
       {{1'000'000, 0, true}, {1'500'000, 2}, {1'510'000, 0, false, true}}, 2, 1},
  };
  for (const Case& c : cases) {
    XrunExposure exposure(100'000);
    for (const Step& step : c.steps) {
      if (step.report) exposure.reported(step.usecs - 1'000);
      exposure.run(step.usecs, step.heldUp, step.written);
    }
    EXPECT_EQ(exposure.exposed(), c.exposed) << c.what;
    EXPECT_EQ(exposure.reportsExposing(), c.reports) << c.what;
  }
  // The end waits for a report of the last cycles written to come.
  XrunExposure exposure(100'000);
  EXPECT_TRUE(exposure.settled(30'000));
  exposure.run(1'000'000, false, 1);
  exposure.run(1'020'000, false, 0);
  EXPECT_FALSE(exposure.settled(30'000));
  exposure.run(1'030'000, false, 0);
  EXPECT_TRUE(exposure.settled(30'000));
}

// The audio thread's ledger of what reached the destination, cycle by cycle:
// the releases that Ctrl-Z and Ctrl-C ask for are those of the strikes that
// went out, whatever was handed over after them; a full cycle goes on in the
// next; the count is published once the cycle after the last release ends.
TEST(ReleaseLedger, ReleasesWhatWentOutAndSaysSoOnceItHasGone) {
  const MidiMessage c4 = packMessage(0x90, 60, 100), e4 = packMessage(0x91, 64, 100);
  struct Case {
    const char* what;
    std::vector<MidiMessage> delivered;  // the tune's messages that went out before the ask
    bool paused;
    std::size_t room;                    // releases a cycle takes
    std::vector<MidiMessage> released;   // in order, over the cycles
  };
  // Every case: C4 struck twice (ch 1) and E4 struck (ch 2); their releases
  // handed over and still queued when the signal came do not count.
  for (const Case& c : {Case{"Ctrl-C", {c4, c4, e4}, false, 16, {releaseOf(0, 60), releaseOf(0, 60), releaseOf(1, 64)}},
                        Case{"Ctrl-Z", {c4, e4}, true, 16, {releaseOf(0, 60), releaseOf(1, 64)}},
                        Case{"one a cycle", {c4, c4, e4}, false, 1,
                             {releaseOf(0, 60), releaseOf(0, 60), releaseOf(1, 64)}},
                        Case{"released before", {c4, releaseOf(0, 60), e4}, false, 16, {releaseOf(1, 64)}}}) {
    ReleaseLedger ledger;
    for (MidiMessage m : c.delivered) {
      ASSERT_TRUE(ledger.wanted(m, false)) << c.what;
      ledger.delivered(m, false);
    }
    ledger.endCycle();
    ledger.askForReleases();
    EXPECT_FALSE(ledger.released()) << c.what;
    std::vector<MidiMessage> written;
    int cycles = 0;
    while (ledger.releasing() && cycles < 10) {
      std::size_t room = c.room;
      ledger.releaseSounding(
          [&](MidiMessage r) {
            if (room == 0) return false;
            --room;
            written.push_back(r);
            return true;
          },
          c.paused);
      ledger.endCycle();
      ++cycles;
      EXPECT_FALSE(ledger.released()) << c.what << ": not before the cycle after";
    }
    EXPECT_EQ(written, c.released) << c.what;
    EXPECT_EQ(ledger.releasedOrSounding(), 0) << c.what << ": still sounding, while not gone";
    ledger.endCycle();
    EXPECT_TRUE(ledger.released()) << c.what;
    EXPECT_EQ(ledger.releasedOrSounding(), static_cast<int>(c.released.size())) << c.what;
    EXPECT_TRUE(ledger.notesStillSounding().empty()) << c.what;
    // Paused, the tune's own release of each released note still comes, and
    // goes unsent once; a release at once of a note that is not sounding too.
    EXPECT_EQ(ledger.wanted(releaseOf(1, 64), false), !c.paused) << c.what;
    EXPECT_FALSE(ledger.wanted(releaseOf(0, 60), true)) << c.what;
  }
}

// The port's wait on an audio callback: readable at the end of the first
// cycle that reaches the armed frame, once, and at once when the server goes.
TEST(CycleWake, WakesAtTheFirstCycleThatReachesItsFrameOnce) {
  CycleWake wake;
  const auto readable = [](int fd) {
    pollfd look{fd, POLLIN, 0};
    if (poll(&look, 1, 0) != 1) return false;
    std::uint64_t count = 0;
    EXPECT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    return true;
  };
  const int fd = wake.arm(framesReachingNanos(10'000'000, 44100));  // 10 ms: frame 441
  ASSERT_GE(fd, 0);
  wake.cycleEnded(440);
  EXPECT_FALSE(readable(fd)) << "a cycle short of the frame";
  wake.cycleEnded(441);
  EXPECT_TRUE(readable(fd));
  wake.cycleEnded(1000);
  EXPECT_FALSE(readable(fd)) << "once per arming";
  wake.cycleEnded(0);
  EXPECT_EQ(wake.arm(0), fd);
  wake.cycleEnded(0);
  EXPECT_TRUE(readable(fd)) << "0: the end of the next cycle";
  wake.now();
  EXPECT_TRUE(readable(fd)) << "the server gone";
}
