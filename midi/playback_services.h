#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The playback's platform services: its clock, its waits, its way of
// noticing Ctrl-C and friends, and real-time scheduling. One file per
// platform in platform/, chosen by CMake.

// While a watch is on, SIGINT, SIGTERM, SIGHUP and every other signal that
// would end the program (SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU, SIGALRM,
// SIGVTALRM, SIGPROF; SIGIO, SIGPWR, SIGSTKFLT and the real-time signals
// while at their default; on Windows: Ctrl-C, Ctrl-Break and closing the
// console) no longer end it; waits return them instead, so that the playback
// can release its notes and close its output first. A file-size limit makes
// a write fail instead (SIGXFSZ is only noted, and returned by the watch's
// end when it came after the playback last looked). A signal that the
// program's caller set to be ignored (nohup, a script's background job)
// stays ignored. Ctrl-Z (SIGTSTP), unless ignored, is returned too, as a
// pause.
void beginInterruptWatch();
// Ends the watch once the run's result is final. A signal that came since it
// was last looked at is taken and returned (the first of them, or 0); the
// ones that come later, until the program exits, change nothing either, so
// that the run ends with its own status and closing line. The next watch
// takes them up again.
int endInterruptWatch();

// A monotonic clock, in nanoseconds.
std::int64_t clockNanos();

// For tests: while on, the clock is virtual. It starts where the real clock
// stood, and moves only when advanced, when a wait reaches its deadline (at
// once), or by the time the program was stopped; so that timing is tested
// exactly however busy the machine is.
void useVirtualClock(bool on);
void advanceVirtualClock(std::int64_t nanos);

// Waits until the clock reaches deadline. Returns 0 then, or at once the
// number of the signal that interrupted the playback, or the pause signal.
int waitUntil(std::int64_t deadline);

// Sleeps for about `nanos`, without spinning: for polls whose exact wake-up
// does not matter. Returns 0, or at once the interrupting or pause signal.
// On the virtual clock it moves the clock on by `nanos` instead.
int sleepFor(std::int64_t nanos);

// A descriptor that an output's audio thread makes readable (wakeUp) for
// the port's waitForWake: an eventfd, or -1 on a platform without them, where
// the port looks every millisecond or two instead. wakeUp neither blocks nor
// allocates: a real-time callback may call it.
int openWake();
void wakeUp(int fd);
void closeWake(int fd);
// The same for an output whose clock runs with the system's (a sequencer
// queue): a timer (a timerfd, or -1 where there is none) that
// armTimerWake makes readable once `nanos` have passed; closed by closeWake.
int openTimerWake();
void armTimerWake(int fd, std::int64_t nanos);

// Waits until `fd` can be read (an eventfd that an output's audio thread
// writes; it is read empty here), an interrupting or pause signal comes (it
// is returned; while a watch is on), or `nanos` pass. Without such a
// descriptor (-1, or a platform without them) or on the virtual clock, the
// same as sleepFor.
int waitForWake(int fd, std::int64_t nanos);

// The same, whatever signal is pending: for the short, bounded waits that
// come after an interruption (its releases going out), which a signal must
// not cut short. A pause signal stays pending for the next look.
void sleepThroughSignals(std::int64_t nanos);
// waitForWake without looking at signals, as sleepThroughSignals.
void waitForWakeThroughSignals(int fd, std::int64_t nanos);

// The signal that interrupted the playback (or the pause signal), or 0,
// without waiting.
int pendingInterrupt();

// A short name for an interrupting signal, for messages.
const char* interruptName(int signal);

// True for the signal that asks the playback to pause (Ctrl-Z).
bool isPauseSignal(int signal);

// Stops the program as Ctrl-Z would and returns once it is continued, with
// how long it was stopped, in nanoseconds.
std::int64_t stopUntilContinued();

// The signal that interrupted the playback, or 0, without waiting; a pending
// Ctrl-Z stops the program here first, as it would between two events.
inline int interruptionSoFar() {
  for (;;) {
    const int signal = pendingInterrupt();
    if (!isPauseSignal(signal)) return signal;
    stopUntilContinued();
  }
}

// Real-time scheduling for the calling thread while it plays (or renders
// audio) in real time: granted by the system where it can, else asked of
// RealtimeKit on Linux, else nothing changes. Silent either way. Returns how
// it was granted.
enum class RealTimeGrant { none, alreadyRealTime, scheduler, realtimeKit, multimedia };
RealTimeGrant beginRealTimePriority();
// Gives the calling thread back the scheduling it had before.
void endRealTimePriority();

// The same for another thread of the program (one that an audio library
// started), asked for from outside it, so that the thread itself never waits
// for the answer. It keeps the scheduling until it ends.
RealTimeGrant grantRealTimePriority(std::int64_t thread);

// The ids of the program's threads, to tell which ones a library started.
std::vector<std::int64_t> processThreads();

// For the timing benchmark: with false, beginRealTimePriority changes
// nothing, so that playback can be measured both ways.
void allowRealTimePriority(bool allowed);

// The terminal, for the progress line: whether standard error (2) or
// standard output (1) is one, and standard error's width in columns (0 when
// unknown).
bool isTerminal(int stream);
int terminalColumns();

// Writes text to standard error, a terminal, without ever waiting for it:
// what a terminal that stopped reading (Ctrl-S, a stalled connection) cannot
// take now is dropped. True when all of it was written.
bool writeTerminalNoWait(const std::string& text);
