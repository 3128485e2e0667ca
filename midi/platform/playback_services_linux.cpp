// Linux: the playback's clock, waits, signals and real-time scheduling.
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "playback_services.h"
#include "realtime_kit.h"

// The interrupting signals are blocked while the watch is on and collected
// with sigtimedwait, which both waits and notices them: a signal that comes
// between a check and a wait cannot be missed. Threads that outputs start
// while the watch is on inherit the blocked set, so the signal always comes
// here. A signal that is ignored is left alone: a blocked signal is queued
// even when ignored, which would undo nohup.
namespace {

constexpr int watchable[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};

sigset_t watched;
sigset_t savedMask;
int savedSlack = -1;
int caught = 0;  // an interrupting signal, kept once seen; never SIGTSTP

bool ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

int collect(const timespec& timeout) {
  if (caught != 0) return caught;
  const int signal = sigtimedwait(&watched, nullptr, &timeout);
  if (signal <= 0) return 0;
  if (signal != SIGTSTP) caught = signal;
  return signal;
}

}  // namespace

void beginInterruptWatch() {
  caught = 0;
  sigemptyset(&watched);
  for (const int signal : watchable)
    if (!ignored(signal)) sigaddset(&watched, signal);
  sigprocmask(SIG_BLOCK, &watched, &savedMask);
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
// It is also the most that a real-time thread ever spins per event, so that
// a wrong deadline can never hold a core.
constexpr std::int64_t spinNanos = 300000;

int waitUntil(std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - clockNanos();
    if (left <= 0) return pendingInterrupt();
    if (left <= spinNanos) {
      if (const int signal = pendingInterrupt(); signal != 0) return signal;
      continue;
    }
    const std::int64_t sleep = left - spinNanos;
    const timespec timeout{static_cast<time_t>(sleep / 1000000000), static_cast<long>(sleep % 1000000000)};
    if (const int signal = collect(timeout); signal != 0) return signal;
  }
}

int pendingInterrupt() { return collect(timespec{0, 0}); }

int sleepFor(std::int64_t nanos) {
  if (nanos <= 0) return pendingInterrupt();
  return collect(timespec{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)});
}

const char* interruptName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGTSTP: return "SIGTSTP";
    default: return "a signal";
  }
}

bool isPauseSignal(int signal) { return signal == SIGTSTP; }

std::int64_t stopUntilContinued() {
  const std::int64_t stoppedAt = clockNanos();
  // SIGSTOP does what SIGTSTP's default action would; the shell sees a
  // stopped job either way, and continues it with SIGCONT.
  kill(getpid(), SIGSTOP);
  return clockNanos() - stoppedAt;
}

// Real-time scheduling. The priority stays below the sound servers' (jackd
// runs at 10 by default, PipeWire higher), so that the audio they mix is
// never starved by a tune player.
namespace {

constexpr int playbackRealTimePriority = 5;
// Asking RealtimeKit costs about 5 ms, 30 ms when the call starts the
// daemon; a stuck bus or daemon costs this and no more.
constexpr std::int64_t realtimeKitBudgetNanos = 100'000'000;

bool realTimeAllowed = true;

struct SavedScheduling {
  bool changed = false;
  int policy = SCHED_OTHER;
  sched_param param{};
};
thread_local SavedScheduling saved;

bool isRealTimePolicy(int policy) {
  policy &= ~SCHED_RESET_ON_FORK;
  return policy == SCHED_FIFO || policy == SCHED_RR;
}

}  // namespace

void allowRealTimePriority(bool allowed) { realTimeAllowed = allowed; }

RealTimeGrant beginRealTimePriority() {
  saved = SavedScheduling{};
  if (!realTimeAllowed) return RealTimeGrant::none;
  // On Linux, pid 0 means the calling thread, not the whole process.
  saved.policy = sched_getscheduler(0);
  sched_getparam(0, &saved.param);
  if (saved.policy < 0) return RealTimeGrant::none;
  if (isRealTimePolicy(saved.policy)) return RealTimeGrant::alreadyRealTime;
  // Root, CAP_SYS_NICE, or an rtprio limit (the audio group's) allows this.
  const sched_param wanted{playbackRealTimePriority};
  if (sched_setscheduler(0, SCHED_FIFO, &wanted) == 0) {
    saved.changed = true;
    return RealTimeGrant::scheduler;
  }
  if (askRealtimeKit(playbackRealTimePriority, realtimeKitBudgetNanos) == 0) {
    saved.changed = true;
    return RealTimeGrant::realtimeKit;
  }
  return RealTimeGrant::none;
}

void endRealTimePriority() {
  if (!saved.changed) return;
  saved.changed = false;
  // Leaving a real-time policy is always allowed, but reset-on-fork, which
  // RealtimeKit sets, can only be cleared with CAP_SYS_NICE: keep it then.
  if (sched_setscheduler(0, saved.policy, &saved.param) != 0)
    sched_setscheduler(0, saved.policy | SCHED_RESET_ON_FORK, &saved.param);
}

bool isTerminal(int stream) { return isatty(stream) == 1; }

int terminalColumns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
