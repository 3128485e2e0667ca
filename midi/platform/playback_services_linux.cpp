// Linux: the playback's clock, waits, signals and real-time scheduling.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "playback_services.h"
#include "realtime_kit.h"

// The interrupting signals are blocked while the watch is on and collected
// with sigtimedwait, which both waits and notices them: a signal that comes
// between a check and a wait cannot be missed. Threads that outputs start
// while the watch is on inherit the blocked set, so the signal always comes
// here. A signal that is ignored is left alone: a blocked signal is queued
// even when ignored, which would undo nohup.
namespace {

// Every signal whose default action would end the program, but SIGXFSZ (a
// file-size limit), which is only noted instead so that the write that
// crosses the limit fails with EFBIG and is reported as a write failure.
// Ctrl-Z (SIGTSTP) is a pause.
constexpr int watchable[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                             SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGTSTP};
// The other signals that would end the program and that nobody sends it as
// a rule: watched only while they are at their default, so that a handler a
// library set stays in charge of its own.
constexpr int rarelySent[] = {SIGIO, SIGPWR, SIGSTKFLT};

sigset_t watched;
sigset_t savedMask;
// Readable while a watched signal is pending, for waits on a descriptor too;
// the signal itself is taken with sigtimedwait.
int signalDescriptor = -1;
int savedSlack = -1;
bool fileSizeWatched = false;
int caught = 0;  // an interrupting signal, kept once seen; never SIGTSTP
// A SIGXFSZ since the playback last looked: one that comes after the last
// look (once a file output is in place) is reported as late, like the others.
volatile std::sig_atomic_t fileSizeSignal = 0;

void noteFileSize(int) { fileSizeSignal = 1; }

bool ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool atDefault(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

int collect(const timespec& timeout) {
  fileSizeSignal = 0;
  if (caught != 0) return caught;
  const int signal = sigtimedwait(&watched, nullptr, &timeout);
  if (signal <= 0) return 0;
  if (signal != SIGTSTP) caught = signal;
  return signal;
}

// Once the run's result is final, a signal changes nothing: it is taken
// here and forgotten, so that the program ends with its status and closing
// line (a file-size limit that the closing line crosses included). A handler,
// unlike the blocked mask or an ignored signal, does not pass on to a program
// that this one starts.
void tooLate(int) {}

}  // namespace

void beginInterruptWatch() {
  caught = 0;
  sigemptyset(&watched);
  for (const int signal : watchable)
    if (!ignored(signal)) sigaddset(&watched, signal);
  for (const int signal : rarelySent)
    if (atDefault(signal)) sigaddset(&watched, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    if (atDefault(signal)) sigaddset(&watched, signal);
  sigprocmask(SIG_BLOCK, &watched, &savedMask);
  signalDescriptor = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
  fileSizeSignal = 0;
  fileSizeWatched = !ignored(SIGXFSZ);
  if (fileSizeWatched) handle(SIGXFSZ, noteFileSize);
  // The kernel may let a timed wait run up to the timer slack (50 us by
  // default) late to batch wake-ups; the playback wants its deadlines.
  savedSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
}

int endInterruptWatch() {
  sigset_t ending = watched;
  sigdelset(&ending, SIGTSTP);  // a Ctrl-Z still stops the program
  const timespec now{0, 0};
  int late = 0;
  int signal = 0;
  while ((signal = sigtimedwait(&ending, nullptr, &now)) > 0)
    if (late == 0) late = signal;
  for (int watchedSignal = 1; watchedSignal <= SIGRTMAX; ++watchedSignal)
    if (watchedSignal != SIGTSTP && sigismember(&watched, watchedSignal) == 1) handle(watchedSignal, tooLate);
  if (fileSizeWatched) {
    handle(SIGXFSZ, tooLate);
    if (late == 0 && fileSizeSignal != 0) late = SIGXFSZ;
  }
  fileSizeWatched = false;
  if (savedSlack > 0) prctl(PR_SET_TIMERSLACK, savedSlack, 0, 0, 0);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  if (signalDescriptor >= 0) close(signalDescriptor);
  signalDescriptor = -1;
  caught = 0;
  sigemptyset(&watched);
  return late;
}

namespace {

bool virtualClock = false;
std::int64_t virtualNow = 0;

std::int64_t realClockNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

std::int64_t clockNanos() { return virtualClock ? virtualNow : realClockNanos(); }

void useVirtualClock(bool on) {
  if (on && !virtualClock) virtualNow = realClockNanos();
  virtualClock = on;
}

void advanceVirtualClock(std::int64_t nanos) { virtualNow += nanos; }

// Waking from a timed wait takes about 0.1 ms on a busy or virtual machine,
// so the wait ends this much early and the rest is spent checking the clock.
// It is also the most that a real-time thread ever spins per event, so that
// a wrong deadline can never hold a core.
constexpr std::int64_t spinNanos = 300000;

int waitUntil(std::int64_t deadline) {
  if (virtualClock) {  // a signal that came first ends the wait before its deadline
    const int signal = pendingInterrupt();
    if (signal == 0 && deadline > virtualNow) virtualNow = deadline;
    return signal;
  }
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
  if (virtualClock) {
    const int signal = pendingInterrupt();
    if (signal == 0) virtualNow += nanos;
    return signal;
  }
  return collect(timespec{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)});
}

int openWake() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void wakeUp(int fd) {
  const std::uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Full (never, at 2^64 - 2): the wait's own limit ends it.
  }
}

void closeWake(int fd) {
  if (fd >= 0) close(fd);
}

int openTimerWake() { return timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }

void armTimerWake(int fd, std::int64_t nanos) {
  if (fd < 0) return;
  nanos = std::max<std::int64_t>(nanos, 1);  // 0 would disarm it
  const itimerspec once{{0, 0}, {static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)}};
  timerfd_settime(fd, 0, &once, nullptr);
}

namespace {

// Waits up to `nanos` until `fd` can be read, or the signal descriptor
// (-1: not looked at) can; reads `fd` empty.
void pollWake(int fd, int signals, std::int64_t nanos) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
  const timespec timeout{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int waitForWake(int fd, std::int64_t nanos) {
  if (fd < 0 || virtualClock) return sleepFor(nanos);
  if (const int signal = pendingInterrupt(); signal != 0 || nanos <= 0) return signal;
  // Without a watch, the signal descriptor is -1, which ppoll passes over.
  pollWake(fd, signalDescriptor, nanos);
  return pendingInterrupt();
}

void waitForWakeThroughSignals(int fd, std::int64_t nanos) {
  if (fd < 0 || virtualClock) {
    sleepThroughSignals(nanos);
    return;
  }
  if (nanos > 0) pollWake(fd, -1, nanos);
}

void sleepThroughSignals(std::int64_t nanos) {
  if (nanos <= 0) return;
  if (virtualClock) {
    virtualNow += nanos;
    return;
  }
  // The watched signals are blocked: they wait for the playback's next look.
  timespec left{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

const char* interruptName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGXCPU: return "SIGXCPU";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGTSTP: return "SIGTSTP";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSTKFLT: return "SIGSTKFLT";
    default: break;
  }
  static const char* const realTime[] = {"SIGRTMIN",    "SIGRTMIN+1",  "SIGRTMIN+2",  "SIGRTMIN+3",  "SIGRTMIN+4",
                                         "SIGRTMIN+5",  "SIGRTMIN+6",  "SIGRTMIN+7",  "SIGRTMIN+8",  "SIGRTMIN+9",
                                         "SIGRTMIN+10", "SIGRTMIN+11", "SIGRTMIN+12", "SIGRTMIN+13", "SIGRTMIN+14",
                                         "SIGRTMIN+15", "SIGRTMAX-14", "SIGRTMAX-13", "SIGRTMAX-12", "SIGRTMAX-11",
                                         "SIGRTMAX-10", "SIGRTMAX-9",  "SIGRTMAX-8",  "SIGRTMAX-7",  "SIGRTMAX-6",
                                         "SIGRTMAX-5",  "SIGRTMAX-4",  "SIGRTMAX-3",  "SIGRTMAX-2",  "SIGRTMAX-1",
                                         "SIGRTMAX"};
  // Named as kill -l names them.
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    const int fromMin = signal - SIGRTMIN;
    const int toMax = SIGRTMAX - signal;
    if (fromMin <= 15) return realTime[fromMin];
    if (toMax <= 14) return realTime[30 - toMax];
  }
  return "a signal";
}

bool isPauseSignal(int signal) { return signal == SIGTSTP; }

std::int64_t stopUntilContinued() {
  const std::int64_t stoppedAt = realClockNanos();
  // SIGSTOP does what SIGTSTP's default action would; the shell sees a
  // stopped job either way, and continues it with SIGCONT.
  kill(getpid(), SIGSTOP);
  const std::int64_t stopped = realClockNanos() - stoppedAt;
  if (virtualClock) virtualNow += stopped;
  return stopped;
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

RealTimeGrant grantRealTimePriority(std::int64_t thread) {
  if (!realTimeAllowed) return RealTimeGrant::none;
  const auto id = static_cast<pid_t>(thread);
  const int policy = sched_getscheduler(id);
  if (policy < 0) return RealTimeGrant::none;
  if (isRealTimePolicy(policy)) return RealTimeGrant::alreadyRealTime;
  // Reset on fork: a program that the library might start gets none of it.
  const sched_param wanted{playbackRealTimePriority};
  if (sched_setscheduler(id, SCHED_FIFO | SCHED_RESET_ON_FORK, &wanted) == 0) return RealTimeGrant::scheduler;
  if (askRealtimeKitForThread(thread, playbackRealTimePriority, realtimeKitBudgetNanos) == 0)
    return RealTimeGrant::realtimeKit;
  return RealTimeGrant::none;
}

std::vector<std::int64_t> processThreads() {
  std::vector<std::int64_t> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long long id = std::strtoll(name.c_str(), &end, 10);
    if (end != name.c_str() && *end == '\0') threads.push_back(id);
  }
  return threads;
}

bool isTerminal(int stream) { return isatty(stream) == 1; }

int terminalColumns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// Standard error's terminal opened anew, on an open file of the program's
// own: O_NONBLOCK there changes nothing for the shell and the other programs
// that share the terminal's standard error.
bool writeTerminalNoWait(const std::string& text) {
  static const int terminal = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const char* at = text.data();
  std::size_t left = text.size();
  if (terminal < 0) {
    // Without /proc: only when the terminal takes output at all.
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return false;
    const ssize_t written = write(STDERR_FILENO, at, left);
    return written == static_cast<ssize_t>(left);
  }
  while (left > 0) {
    const ssize_t written = write(terminal, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}
