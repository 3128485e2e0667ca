#pragma once
#include <cstdint>

// The playback's clock and its way of noticing Ctrl-C and friends. While a
// watch is on, SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break and
// closing the console) no longer end the program; waits return them instead,
// so that the playback can release its notes and close its output first.
void beginInterruptWatch();
void endInterruptWatch();

// A monotonic clock, in nanoseconds.
std::int64_t clockNanos();

// Waits until the clock reaches deadline. Returns 0 then, or at once the
// number of the signal that interrupted the playback.
int waitUntil(std::int64_t deadline);

// The signal that interrupted the playback, or 0, without waiting.
int pendingInterrupt();

// A short name for an interrupting signal, for messages.
const char* interruptName(int signal);
