#pragma once
#include <cstdint>

// The playback's platform services: its clock, its waits, its way of
// noticing Ctrl-C and friends, and real-time scheduling. One file per
// platform in platform/, chosen by CMake.

// While a watch is on, SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C,
// Ctrl-Break and closing the console) no longer end the program; waits
// return them instead, so that the playback can release its notes and close
// its output first. A signal that the program's caller set to be ignored
// (nohup, a script's background job) stays ignored. Ctrl-Z (SIGTSTP), unless
// ignored, is returned too, as a pause.
void beginInterruptWatch();
void endInterruptWatch();

// A monotonic clock, in nanoseconds.
std::int64_t clockNanos();

// Waits until the clock reaches deadline. Returns 0 then, or at once the
// number of the signal that interrupted the playback, or the pause signal.
int waitUntil(std::int64_t deadline);

// Sleeps for about `nanos`, without spinning: for polls whose exact wake-up
// does not matter. Returns 0, or at once the interrupting or pause signal.
int sleepFor(std::int64_t nanos);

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

// Real-time scheduling for the calling thread while it plays (or renders
// audio) in real time: granted by the system where it can, else asked of
// RealtimeKit on Linux, else nothing changes. Silent either way. Returns how
// it was granted.
enum class RealTimeGrant { none, alreadyRealTime, scheduler, realtimeKit, multimedia };
RealTimeGrant beginRealTimePriority();
// Gives the calling thread back the scheduling it had before.
void endRealTimePriority();

// For the timing benchmark: with false, beginRealTimePriority changes
// nothing, so that playback can be measured both ways.
void allowRealTimePriority(bool allowed);

// The terminal, for the progress line: whether standard error (2) or
// standard output (1) is one, and standard error's width in columns (0 when
// unknown).
bool isTerminal(int stream);
int terminalColumns();
