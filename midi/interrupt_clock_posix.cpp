#include <sys/prctl.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "interrupt_clock.h"

// The interrupting signals are blocked while the watch is on and collected
// with sigtimedwait, which both waits and notices them: a signal that comes
// between a check and a wait cannot be missed. Threads that outputs start
// while the watch is on inherit the blocked set, so the signal always comes
// here.
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

sigset_t savedMask;
int savedSlack = -1;
int caught = 0;

int collect(const timespec& timeout) {
  if (caught != 0) return caught;
  const sigset_t set = watchedSignals();
  const int signal = sigtimedwait(&set, nullptr, &timeout);
  if (signal > 0) caught = signal;
  return caught;
}

}  // namespace

void beginInterruptWatch() {
  caught = 0;
  const sigset_t set = watchedSignals();
  sigprocmask(SIG_BLOCK, &set, &savedMask);
  // The kernel may let a timed wait run up to the timer slack (50 us by
  // default) late to batch wake-ups; the playback wants its deadlines.
  savedSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
}

void endInterruptWatch() {
  if (savedSlack > 0) prctl(PR_SET_TIMERSLACK, savedSlack, 0, 0, 0);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
}

std::int64_t clockNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waking from a timed wait takes about 0.1 ms on a busy or virtual machine,
// so the wait ends this much early and the rest is spent checking the clock.
constexpr std::int64_t spinNanos = 300000;

int waitUntil(std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - clockNanos();
    if (left <= 0) return pendingInterrupt();
    if (left <= spinNanos) {
      if (pendingInterrupt() != 0) return caught;
      continue;
    }
    const std::int64_t sleep = left - spinNanos;
    const timespec timeout{static_cast<time_t>(sleep / 1000000000), static_cast<long>(sleep % 1000000000)};
    if (collect(timeout) != 0) return caught;
  }
}

int pendingInterrupt() { return collect(timespec{0, 0}); }

const char* interruptName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}
