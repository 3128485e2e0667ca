// A real-time playback on a recording output: its scheduling, the line about
// late messages, Ctrl-Z, and signals that the caller ignores. The playback
// runs on the virtual clock, so that every time is exact however busy the
// machine is: waits end at their deadlines at once, and an output that holds
// a message advances the clock by exactly that long.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "events.h"
#include "playback.h"
#include "recording_output.h"
#include "test_support.h"

namespace {

struct Played {
  int result = 0;
  std::string err;
  Recording recording;
};

Played playInRealTime(const std::string& noteString, int noOfNotes, int tempoUnits,
                      const std::function<MidiResult(std::size_t)>& beforeSend = {}) {
  Played played;
  tempo = tempoUnits;
  useVirtualClock(true);
  played.err = capturedStderr([&] {
    capturedConsole([&] {
      played.result = playNoteString(noteString, noOfNotes, [&] {
        auto output = std::make_unique<RecordingOutput>(played.recording, true);
        output->beforeSend = beforeSend;
        return adoptOutput(std::move(output));
      });
    });
  });
  useVirtualClock(false);
  tempo = 50;
  return played;
}

constexpr std::int64_t millis = 1'000'000;

constexpr std::uint32_t noteOn(int note, int velocity) {
  return 0x90u | static_cast<std::uint32_t>(note) << 8 | static_cast<std::uint32_t>(velocity) << 16;
}

std::int64_t nanosBetween(const RecordedMessage& a, const RecordedMessage& b) { return b.sentNanos - a.sentNanos; }

// Whether process pid is stopped (state T in /proc/PID/stat).
bool isStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

}  // namespace

TEST(RealTimePlayback, PlaysWithFifoSchedulingAndGivesItBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (or an rtprio limit) for SCHED_FIFO";
  std::vector<int> policies;
  int priority = -1;
  const Played p = playInRealTime("C 4D 4", 2, 2, [&](std::size_t) -> MidiResult {
    policies.push_back(sched_getscheduler(0));
    sched_param param{};
    sched_getparam(0, &param);
    priority = param.sched_priority;
    return midiOk;
  });
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(policies.size(), 5u);
  EXPECT_EQ(policies[0], SCHED_OTHER);  // the program change goes out before playback starts
  for (std::size_t k = 1; k < policies.size(); ++k) EXPECT_EQ(policies[k], SCHED_FIFO) << "message " << k;
  EXPECT_GT(priority, 0);
  EXPECT_LT(priority, 10);  // below jackd's default
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  EXPECT_EQ(p.err, "");  // granted silently
}

TEST(RealTimePlayback, TellsOnceWhenMessagesWentOutLate) {
  // The output holds the chord's first strike for 6 ms and its last release
  // for 6.5 ms, so the second strike and G4's strike, due at the same times,
  // go out that late.
  const Played late = playInRealTime("Ch2C 4E 4G 4", 3, 2, [](std::size_t index) -> MidiResult {
    if (index == 1) advanceVirtualClock(6 * millis);
    if (index == 4) advanceVirtualClock(6 * millis + millis / 2);
    return midiOk;
  });
  EXPECT_EQ(late.result, 0);
  EXPECT_EQ(late.err.rfind("plinkotone: ", 0), 0u) << late.err;
  EXPECT_NE(late.err.find("2 messages went out more than 2 ms late (worst 6.5 ms)"), std::string::npos) << late.err;
  EXPECT_NE(late.err.find("\"Timing and real-time priority\" in the README"), std::string::npos);
  EXPECT_EQ(std::count(late.err.begin(), late.err.end(), '\n'), 1);

  // 2 ms late is still on time; a microsecond more is not.
  const auto holdingTheFirstStrike = [](std::int64_t nanos) {
    return [nanos](std::size_t index) -> MidiResult {
      if (index == 1) advanceVirtualClock(nanos);
      return midiOk;
    };
  };
  EXPECT_EQ(playInRealTime("Ch2C 4E 4", 2, 2, holdingTheFirstStrike(2 * millis)).err, "");
  const Played over = playInRealTime("Ch2C 4E 4", 2, 2, holdingTheFirstStrike(2 * millis + 1000));
  EXPECT_NE(over.err.find(" 1 message went out more than 2 ms late (worst 2.0 ms)"), std::string::npos) << over.err;

  const Played onTime = playInRealTime("Ch2C 4E 4G 4", 3, 2);
  EXPECT_EQ(onTime.err, "");
}

TEST(RealTimePlayback, CtrlZReleasesTheSoundingNotesAndResumesOnSchedule) {
  // Ctrl-Z while the second chord note is struck; a helper process
  // continues the program 300 ms after it has stopped.
  pid_t helper = -1;
  const Played p = playInRealTime("Ch2C 4E 4G 4", 3, 10, [&](std::size_t index) -> MidiResult {
    if (index == 2) {
      const pid_t player = getpid();
      helper = fork();
      if (helper == 0) {
        for (int k = 0; k < 30000 && !isStopped(player); ++k) usleep(1000);
        usleep(300000);
        kill(player, SIGCONT);
        _exit(0);
      }
      std::raise(SIGTSTP);
    }
    return midiOk;
  });
  waitpid(helper, nullptr, 0);
  ASSERT_EQ(p.result, 0);
  const auto& m = p.recording.messages;
  ASSERT_EQ(m.size(), 7u);
  // Both chord notes released before the stop, then the tune as written
  // without their own releases (one release per note).
  EXPECT_EQ(m[3].message, noteOn(60, 0));
  EXPECT_EQ(m[4].message, noteOn(64, 0));
  // Stopped (the virtual clock moves by the time the program was stopped),
  // then the next event on its deadline moved by as much: G4's strike, due
  // 100 ms after the chord's.
  EXPECT_GE(nanosBetween(m[4], m[5]), 300 * millis + 100 * millis);
  EXPECT_EQ(m[5].message, noteOn(67, 127));
  // Every later message keeps its interval to the one before it: 200 ms to
  // G4's release.
  EXPECT_EQ(m[6].message, noteOn(67, 0));
  EXPECT_EQ(nanosBetween(m[5], m[6]), 200 * millis);
  EXPECT_TRUE(p.recording.finished);
}

TEST(RealTimePlayback, SignalsTheCallerIgnoresStayIgnored) {
  for (const int signal : {SIGHUP, SIGINT}) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal, &ignore, &before);
    const Played p = playInRealTime("C 4D 4", 2, 1, [&](std::size_t index) -> MidiResult {
      if (index == 1) std::raise(signal);
      return midiOk;
    });
    sigaction(signal, &before, nullptr);
    EXPECT_EQ(p.result, 0) << strsignal(signal);
    EXPECT_EQ(p.recording.messages.size(), 5u);
    EXPECT_TRUE(p.recording.finished);
  }
}
