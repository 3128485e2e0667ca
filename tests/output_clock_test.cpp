// The playback on an output with a clock of its own, driven by the test:
// paced by that clock, late figures from it, back-pressure, a clock that
// stops, Ctrl-C and Ctrl-Z.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "clocked_output.h"
#include "console.h"
#include "error_text.h"
#include "events.h"
#include "playback.h"
#include "playback_services.h"
#include "recording_output.h"
#include "test_support.h"

namespace {

constexpr std::int64_t ms = 1'000'000;

struct Played {
  int result = 0;
  std::string printed;
  std::string err;
  OwnClockLog log;
};

Played playOnOwnClock(const std::string& noteString, int noOfNotes, int tempoUnits,
                      const std::function<void(OwnClockOutput&)>& setUp = {}, std::int64_t stallLimit = 0) {
  Played played;
  tempo = tempoUnits;
  played.err = capturedStderr([&] {
    played.printed = capturedConsole([&] {
      played.result = playNoteString(noteString, noOfNotes, [&] {
        auto output = std::make_unique<OwnClockOutput>(played.log);
        if (setUp) setUp(*output);
        OpenedOutput adopted = adoptOutput(std::move(output));
        if (adopted.result == midiOk && stallLimit != 0) setStallLimit(*adopted.out, stallLimit);
        return adopted;
      });
    });
  });
  return played;
}

std::int64_t dueNanos(const OwnClockLog::Sent& sent) { return static_cast<std::int64_t>(sent.unit) * 10 * ms; }

constexpr std::uint32_t noteOn(int note, int velocity) {
  return 0x90u | static_cast<std::uint32_t>(note) << 8 | static_cast<std::uint32_t>(velocity) << 16;
}

std::vector<std::string> callsWithout(const std::vector<std::string>& calls, const std::string& left) {
  std::vector<std::string> kept;
  for (const std::string& call : calls)
    if (call != left && (kept.empty() || call != "send" || kept.back() != "sends")) kept.push_back(call == "send" ? "sends" : call);
  return kept;
}

}  // namespace

TEST(OutputClock, EachMessageIsHandedOverItsLeadAheadOfItsTime) {
  for (const std::int64_t lead : {0 * ms, 30 * ms, 95 * ms}) {
    const Played p = playOnOwnClock("C 4Ch2D 4E 4G 4", 4, 10, [&](OwnClockOutput& out) { out.lead = lead; });
    ASSERT_EQ(p.result, 0) << p.printed;
    ASSERT_EQ(p.log.sent.size(), 9u);
    for (const OwnClockLog::Sent& s : p.log.sent) {
      // Never before its time less the lead; at most a few readings after.
      const std::int64_t handOver = std::max<std::int64_t>(0, dueNanos(s) - lead);
      EXPECT_GE(s.clock, handOver) << "lead " << lead << ", unit " << s.unit;
      EXPECT_LE(s.clock, handOver + 3 * 5 * ms) << "lead " << lead << ", unit " << s.unit;
    }
    // The end waits until the output has played up to the last message.
    EXPECT_GE(p.log.clockAtFinish, dueNanos(p.log.sent.back()));
    EXPECT_EQ(p.log.calls.back(), "finish");
  }
}

namespace {

// The output's time when the playback reached each message's unit: the
// clock at the first message of that unit.
std::vector<std::int64_t> unitReadings(const std::vector<OwnClockLog::Sent>& sent) {
  std::vector<std::int64_t> readings;
  for (std::size_t k = 0; k < sent.size(); ++k)
    readings.push_back(k > 0 && sent[k].unit == sent[k - 1].unit ? readings.back() : sent[k].clock);
  return readings;
}

}  // namespace

TEST(OutputClock, LateMessagesAreMeasuredOnTheOutputsClock) {
  // The output's clock jumps ahead once a message is sent (messages at units
  // 0, 0, 10, 10, 20, 20, 40): the messages of a unit that the playback
  // reaches after its time are late by what the clock was past it then, and
  // the line says so; a jump while a unit's messages are handed over makes
  // none of them late.
  struct Case {
    std::size_t jumpAfter;
    std::int64_t jump;
    int late;
    std::int64_t worst;
  };
  for (const Case c : {Case{2, 1 * ms, 0, 0}, Case{2, 25 * ms, 0, 0}, Case{3, 125 * ms, 2, 25 * ms},
                       Case{1, 150 * ms, 2, 50 * ms}, Case{4, 230 * ms, 1, 30 * ms}}) {
    const Played p = playOnOwnClock("C 4D 4E 4", 3, 10, [&](OwnClockOutput& out) {
      out.jumpAfter = c.jumpAfter;
      out.jumpBy = c.jump;
    });
    ASSERT_EQ(p.result, 0) << p.printed;
    ASSERT_EQ(p.log.sent.size(), 7u);
    const std::vector<std::int64_t> readings = unitReadings(p.log.sent);
    int late = 0;
    std::int64_t worst = 0;
    for (std::size_t k = 0; k < p.log.sent.size(); ++k) {
      const std::int64_t lateBy = readings[k] - dueNanos(p.log.sent[k]);
      if (lateBy > 2 * ms) ++late;
      worst = std::max(worst, lateBy);
    }
    EXPECT_EQ(late, c.late) << "jump " << c.jump;
    if (c.late == 0) {
      EXPECT_EQ(p.err, "");
      continue;
    }
    EXPECT_EQ(worst, c.worst) << "jump " << c.jump;
    char expected[160];
    std::snprintf(expected, sizeof expected, "%d message%s went out more than 2 ms late (worst %.1f ms)", c.late,
                  c.late == 1 ? "" : "s", static_cast<double>(worst) / 1e6);
    EXPECT_NE(p.err.find(expected), std::string::npos) << p.err;
  }
}

TEST(OutputClock, MessagesDueAtOnceAreNotLateForBeingHandedOverOneAfterAnother) {
  // Notes that take no time: all 13 messages are due at 0, and the clock is
  // half a second on after the first two have been handed over.
  const Played p = playOnOwnClock("C 4D 4E 4F 4G 4A 4", 6, 0, [](OwnClockOutput& out) {
    out.jumpAfter = 1;
    out.jumpBy = 500 * ms;
  });
  ASSERT_EQ(p.result, 0) << p.printed;
  ASSERT_EQ(p.log.sent.size(), 13u);
  EXPECT_EQ(p.log.sent.back().clock, 500 * ms);
  EXPECT_EQ(p.err, "");
}

TEST(OutputClock, AFullQueueHoldsThePlaybackBack) {
  // Everything is handed over at once (a lead longer than the tune) into a
  // queue of three: the playback waits for room instead of failing.
  const Played p = playOnOwnClock("C 4D 4E 4F 4G 4A 4", 6, 5, [](OwnClockOutput& out) {
    out.lead = 10'000 * ms;
    out.capacity = 3;
  });
  ASSERT_EQ(p.result, 0) << p.printed;
  EXPECT_EQ(p.log.sent.size(), 13u);
  EXPECT_GT(p.log.roomRefused, 0);
  for (const OwnClockLog::Sent& s : p.log.sent) EXPECT_LE(s.queued, 3) << "unit " << s.unit;
  EXPECT_EQ(p.log.calls.back(), "finish");
}

TEST(OutputClock, AClockThatStopsIsOneFailureAndTheEnd) {
  // The stream stops 60 ms into the tune, in a wait for time or for room;
  // or its server goes, which the output knows at once.
  struct Case {
    const char* what;
    int capacity;
    std::int64_t lead;
    bool gone;
    const char* failure;
  };
  const char* stopped = "the test's output has stopped playing: its clock has not moved for 0 s";
  for (const Case c : {Case{"time", 1 << 30, 0, false, stopped}, Case{"room", 1, 10'000 * ms, false, stopped},
                       Case{"gone", 1 << 30, 0, true, "the test's server has gone"}}) {
    const Played p = playOnOwnClock(
        "C 4D 4E 4F 4", 4, 10,
        [&](OwnClockOutput& out) {
          out.capacity = c.capacity;
          out.lead = c.lead;
          if (c.gone) out.goneAt = 60 * ms;
          out.tick = [](std::int64_t clock) { return std::min(clock + 5 * ms, 60 * ms); };
        },
        c.gone ? 60'000 * ms : 50 * ms);
    EXPECT_EQ(p.result, static_cast<int>(midiError)) << c.what;
    const std::string failure = c.failure;
    EXPECT_NE(p.printed.find(failure), std::string::npos) << c.what << ": " << p.printed;
    EXPECT_EQ(p.printed.find(failure), p.printed.rfind(failure)) << c.what << ": said once";
    EXPECT_LT(p.log.sent.size(), 9u) << c.what;
    const std::vector<std::string> calls = callsWithout(p.log.calls, "");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back(), "abandon") << c.what;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish"), 0) << c.what;
  }
}

// A stream that stands still, mid-tune or at its end, on an output that keeps
// a ledger of what its destination took: the releases are asked for, and the
// one line says which notes may still sound there.
TEST(OutputClock, AClockThatStopsSaysWhatMayStillSound) {
  struct Case {
    const char* what;
    std::int64_t lead;
    const char* noteString;
    int notes;
    std::int64_t stopsAt;
    const char* said;
    bool goneOnceDropped = false;  // a failure of the same code while the releases are asked for
  };
  // The chord's C4 is released at 50 ms, its E4 at 100 ms; the single C4 at 200 ms.
  for (const Case c : {Case{"mid-tune", 0, "Ch2C 4E 4G 4", 3, 40 * ms, "; 2 notes may still sound there: C4, E4\n"},
                       Case{"released", 0, "Ch2C 4E 4G 4", 3, 60 * ms, "; 1 note may still sound there: E4\n"},
                       Case{"at the end", 10'000 * ms, "C 4", 1, 60 * ms, "; 1 note may still sound there: C4\n"},
                       Case{"another failure after", 0, "Ch2C 4E 4G 4", 3, 40 * ms,
                            "; 2 notes may still sound there: C4, E4\n", true}}) {
    const Played p = playOnOwnClock(
        c.noteString, c.notes, 10,
        [&](OwnClockOutput& out) {
          out.keepsLedger = true;
          out.goneOnceDropped = c.goneOnceDropped;
          out.lead = c.lead;
          out.tick = [&](std::int64_t clock) { return std::min(clock + 5 * ms, c.stopsAt); };
        },
        50 * ms);
    EXPECT_EQ(p.result, static_cast<int>(midiError)) << c.what;
    const std::string line = std::string("plinkotone: the test's output has stopped playing: its clock has not moved "
                                         "for 0 s") + c.said;
    EXPECT_NE(p.err.find(line), std::string::npos) << c.what << ": " << p.err;
    const std::vector<std::string> calls = callsWithout(p.log.calls, "");
    const auto drop = std::find(calls.begin(), calls.end(), "drop");
    EXPECT_NE(drop, calls.end()) << c.what << ": the releases asked for";
    EXPECT_EQ(calls.back(), "abandon") << c.what;
  }
}

// A signal while the tail rings out cuts it short: the tune was played and
// the device closed, and the status says what stopped it.
TEST(OutputClock, ASignalDuringTheTailEndsTheRunWithIt) {
  for (const int sig : {SIGINT, SIGTERM}) {
    const Played p = playOnOwnClock("C 4E 4", 2, 10, [&](OwnClockOutput& out) {
      out.duringFinish = [sig] { std::raise(sig); };
    });
    EXPECT_EQ(p.result, 128 + sig);
    EXPECT_EQ(callsWithout(p.log.calls, "").back(), "finish");
    EXPECT_NE(p.printed.find("Playing MIDI Sequence...Complete!\nClosing MIDI Device...Complete!\n"),
              std::string::npos)
        << p.printed;
    EXPECT_EQ(p.err, std::string("plinkotone: stopped by ") + interruptName(sig) + "\n");
  }
}

TEST(OutputClock, InterruptDropsTheQueueThenReleases) {
  const Played p = playOnOwnClock("Ch3C 4E 4G 4D 4", 4, 10, [](OwnClockOutput& out) {
    out.lead = 200 * ms;
    out.beforeSend = [](std::size_t index) {
      if (index == 2) std::raise(SIGINT);
    };
  });
  EXPECT_EQ(p.result, 128 + SIGINT);
  EXPECT_EQ(callsWithout(p.log.calls, ""), (std::vector<std::string>{"sends", "drop", "sends", "abandon"}));
  // After the drop: the release of every note struck, queued or sounding.
  const auto drop = std::find(p.log.calls.begin(), p.log.calls.end(), "drop") - p.log.calls.begin();
  std::vector<std::uint32_t> releases;
  for (std::size_t k = static_cast<std::size_t>(drop); k < p.log.sent.size(); ++k)
    releases.push_back(p.log.sent[k].message);
  std::sort(releases.begin(), releases.end());
  std::vector<std::uint32_t> struck;
  for (std::size_t k = 0; k < static_cast<std::size_t>(drop); ++k)
    if (p.log.sent[k].message >> 16 != 0 && (p.log.sent[k].message & 0xF0) == 0x90)
      struck.push_back(p.log.sent[k].message & 0xFFFF);
  std::sort(struck.begin(), struck.end());
  EXPECT_EQ(releases, struck);
  EXPECT_FALSE(struck.empty());
}

TEST(OutputClock, CtrlZStopsTheClockAndTheTuneKeepsItsPlaceInIt) {
  // Ctrl-Z while the second chord note is struck; a helper process
  // continues the stopped program 100 ms later.
  pid_t helper = -1;
  const Played p = playOnOwnClock("Ch2C 4E 4G 4", 3, 10, [&](OwnClockOutput& out) {
    out.beforeSend = [&](std::size_t index) {
      if (index == 2) helper = stopUntilContinuedBy(100000);
    };
  });
  waitpid(helper, nullptr, 0);
  ASSERT_EQ(p.result, 0) << p.printed;
  EXPECT_EQ(callsWithout(p.log.calls, ""), (std::vector<std::string>{"sends", "pause", "sends", "sent", "resume", "sends", "finish"}));
  const auto& m = p.log.sent;
  ASSERT_EQ(m.size(), 9u);
  // The two chord notes released while paused, at once (the clock stood still).
  EXPECT_EQ(m[3].message, noteOn(60, 0));
  EXPECT_EQ(m[4].message, noteOn(64, 0));
  EXPECT_EQ(m[3].clock, m[2].clock);
  EXPECT_EQ(m[4].clock, m[2].clock);
  // Then the tune as written, each on its time in the output's clock.
  EXPECT_EQ(m[5].message, noteOn(60, 0));
  EXPECT_EQ(m[7].message, noteOn(67, 127));
  for (std::size_t k = 5; k < m.size(); ++k) {
    EXPECT_GE(m[k].clock, dueNanos(m[k])) << k;
    EXPECT_LE(m[k].clock, dueNanos(m[k]) + 15 * ms) << k;
  }
}

TEST(OutputClock, TheIdleTaskSeesTheOutputsTime) {
  OwnClockLog log;
  auto output = std::make_unique<OwnClockOutput>(log);
  output->step = 1 * ms;
  OpenedOutput opened = adoptOutput(std::move(output));
  ASSERT_EQ(opened.result, midiOk);
  MidiOut& out = *opened.out;
  std::vector<std::pair<std::uint64_t, std::int64_t>> seen;
  setIdleTask(out, [&](std::uint64_t unit, std::int64_t elapsed) { seen.emplace_back(unit, elapsed); });
  startPlaybackClock(out);
  ASSERT_EQ(sendShortMessage(out, 0x90, 60, 100), midiOk);
  ASSERT_EQ(waitUnits(out, 60), 0);  // 600 ms of the output's time
  ASSERT_FALSE(seen.empty());
  // At once at the start of the wait, with the unit of the messages sent.
  EXPECT_EQ(seen.front().first, 0u);
  EXPECT_LE(seen.front().second, 2 * ms);
  for (const auto& [unit, elapsed] : seen) {
    EXPECT_EQ(unit, 0u);
    EXPECT_LT(elapsed, 600 * ms - 3 * ms);  // never in the last few ms before the time
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  ASSERT_EQ(sendShortMessage(out, 0x90, 60, 0), midiOk);
  EXPECT_GE(log.sent.back().clock, 600 * ms);
  EXPECT_EQ(closeOutput(std::move(opened.out)).result, midiOk);
}

namespace {

// Three destinations behind one output: the first and the last take every
// message at once, the second only from `takesAt` on the clock (never when
// negative), its input full until then. A send goes to those that take it
// and is asked again for the rest, as the sequencer's direct sends are.
struct FullInputLog {
  struct Got {
    char to;
    std::int64_t at;
  };
  std::vector<Got> got;
  bool cut = false;
};

class FullInputOutput final : public ClockedOutput {
 public:
  explicit FullInputOutput(FullInputLog& log) : log_(log) {}
  std::int64_t takesAt = -1;
  int interruptAtAsk = -1;  // SIGINT comes with this ask again

  std::string name() const override { return "the test's destinations"; }
  Look look() override {
    Look look;
    look.sendStep = static_cast<int>(next_);
    return look;
  }
  void pause() override {}
  void resume() override {}
  void dropQueued() override {}
  Terms terms() const override {
    Terms terms;
    terms.sendPollNanos = 1 * ms;
    terms.sendStallNanos = 50 * ms;
    return terms;
  }
  bool reached(Stage, std::uint64_t) override { return true; }
  MidiResult finish(std::uint64_t) override { return midiOk; }
  MidiResult send(std::uint32_t, std::uint64_t) override {
    next_ = 0;
    result_ = midiOk;
    return goOn(Continue::ask);
  }
  MidiResult continueSend(Continue how) override {
    if (how == Continue::ask && ++asks_ == interruptAtAsk) std::raise(SIGINT);
    return goOn(how);
  }

 private:
  MidiResult goOn(Continue how) {
    for (; next_ < 3; ++next_, how = Continue::ask) {
      if (how == Continue::cut) {
        log_.cut = true;
        return midiOk;
      }
      if (how == Continue::giveUp) {
        if (result_ == midiOk) result_ = failWith(midiError, "Cannot send to B - its input is full");
        continue;
      }
      if (next_ == 1 && (takesAt < 0 || clockNanos() < takesAt)) return midiNotTakenYet;
      log_.got.push_back({"ABC"[next_], clockNanos()});
    }
    return result_;
  }

  FullInputLog& log_;
  std::size_t next_ = 0;
  MidiResult result_ = midiOk;
  int asks_ = 0;
};

}  // namespace

TEST(OutputClock, ADestinationWhoseInputIsFullHasTheMessageOnceItTakesIt) {
  // On the virtual clock: the port asks again every 1 ms, gives a step up
  // after 50 ms, and a Ctrl-C ends the wait.
  struct Case {
    const char* what;
    std::int64_t takesAfter;  // < 0: never
    int interruptAtAsk;
    MidiResult result;
    std::string gotBy;           // the destinations that had the message, in order
    std::int64_t lastGotAfter;   // when the last of them had it, after the send began
    bool cut;
  };
  for (const Case& c : {Case{"full for 20 ms", 20 * ms, -1, midiOk, "ABC", 20 * ms, false},
                       Case{"full past the stall limit", -1, -1, midiError, "AC", 51 * ms, false},
                       Case{"Ctrl-C while it waits", -1, 5, midiOk, "A", 0, true}}) {
    useVirtualClock(true);
    beginInterruptWatch();
    FullInputLog destinations;
    auto output = std::make_unique<FullInputOutput>(destinations);
    const std::int64_t began = clockNanos();
    if (c.takesAfter >= 0) output->takesAt = began + c.takesAfter;
    output->interruptAtAsk = c.interruptAtAsk;
    OpenedOutput opened = adoptOutput(std::move(output));
    ASSERT_EQ(opened.result, midiOk);
    startPlaybackClock(*opened.out);
    const MidiResult sent = sendShortMessage(*opened.out, 0x90, 60, 100);
    const int pending = pendingInterrupt();
    // The interrupted run's end says so (the playback would abandon the output at its next wait).
    EXPECT_EQ(closeOutput(std::move(opened.out)).result, c.cut ? midiInterrupted : midiOk) << c.what;
    endInterruptWatch();
    useVirtualClock(false);

    EXPECT_EQ(sent, c.result) << c.what;
    if (c.result != midiOk) {
      ASSERT_FALSE(failureLines(sent).empty()) << c.what;
      EXPECT_EQ(failureLines(sent).front(), "Cannot send to B - its input is full") << c.what;
    }
    std::string gotBy;
    for (const FullInputLog::Got& g : destinations.got) gotBy += g.to;
    EXPECT_EQ(gotBy, c.gotBy) << c.what;
    ASSERT_FALSE(destinations.got.empty()) << c.what;
    EXPECT_EQ(destinations.got.front().at, began) << c.what;
    // Asked again at the poll: had within one poll of taking it.
    EXPECT_GE(destinations.got.back().at - began, c.lastGotAfter) << c.what;
    EXPECT_LE(destinations.got.back().at - began, c.lastGotAfter + 1 * ms) << c.what;
    EXPECT_EQ(destinations.cut, c.cut) << c.what;
    // The signal waits for the playback's next look.
    EXPECT_EQ(pending, c.interruptAtAsk < 0 ? 0 : SIGINT) << c.what;
  }
}

// The wait that an output wakes: its descriptor written by another thread (as
// JACK's process callback does), a signal, or neither until the time is up;
// never a 10 s wait.
TEST(OutputClock, AWaitOnTheOutputsDescriptorEndsAtItsWakeOrASignal) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  beginInterruptWatch();
  std::int64_t began = clockNanos();
  std::thread writer([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(waitForWake(fd, 10'000 * ms), 0);
  writer.join();
  EXPECT_LT(clockNanos() - began, 5'000 * ms) << "woken by the descriptor";
  std::uint64_t left = 0;
  EXPECT_LT(read(fd, &left, sizeof left), 0) << "read empty";
  began = clockNanos();
  EXPECT_EQ(waitForWake(fd, 30 * ms), 0);
  EXPECT_GE(clockNanos() - began, 30 * ms) << "nothing came: the whole time";
  kill(getpid(), SIGINT);
  began = clockNanos();
  EXPECT_EQ(waitForWake(fd, 10'000 * ms), SIGINT);
  EXPECT_LT(clockNanos() - began, 5'000 * ms);
  endInterruptWatch();
  // Without a watch (a JACK client opened before the playback's), the
  // descriptor still ends the wait.
  std::thread lateWriter([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  began = clockNanos();
  EXPECT_EQ(waitForWake(fd, 10'000 * ms), 0);
  lateWriter.join();
  EXPECT_LT(clockNanos() - began, 5'000 * ms) << "woken by the descriptor without a watch";
  close(fd);
}

// A sequencer queue's wake: a timer that ends the wait once its time has
// passed, never before, and again each time it is armed.
TEST(OutputClock, ATimerWakeEndsTheWaitOnceItsTimeHasPassed) {
  const int fd = openTimerWake();
  ASSERT_GE(fd, 0);
  beginInterruptWatch();
  for (const std::int64_t nanos : {30 * ms, 1 * ms}) {
    armTimerWake(fd, nanos);
    const std::int64_t began = clockNanos();
    EXPECT_EQ(waitForWake(fd, 10'000 * ms), 0);
    const std::int64_t waited = clockNanos() - began;
    EXPECT_GE(waited, nanos - ms) << "not before its time";
    EXPECT_LT(waited, 5'000 * ms) << "woken by the timer, not the wait's limit";
  }
  endInterruptWatch();
  closeWake(fd);
}
