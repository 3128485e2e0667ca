#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "output_backend.h"
#include "result.h"

// The MIDI output port: the few operations on a MIDI output that the playback
// needs, whatever backend serves them.
struct MidiOut;
using MidiOutHandle = MidiOut*;

// The output that PLINKOTONE_OUTPUT names; unset or empty, the default.
MidiResult openDefaultOutput(MidiOutHandle& handle);

// The output that a value of PLINKOTONE_OUTPUT names (empty: the default).
MidiResult openNamedOutput(std::string_view choice, MidiOutHandle& handle);

// Wraps an output that the caller made (the tests' and benchmarks' devices).
MidiResult adoptOutput(std::unique_ptr<OutputBackend> backend, MidiOutHandle& handle);

// Tells the output what it is about to play (before the program change).
void describeTune(MidiOutHandle handle, const Tune& tune);

// True when the output plays in real time (and the playback waits for it).
bool isRealTime(MidiOutHandle handle);

MidiResult sendShortMessage(MidiOutHandle handle, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);

// Sends a program change on channel 1; a failure is reported and returned.
MidiResult sendProgramChange(MidiOutHandle handle, std::uint8_t program);

// Playback time starts now: waits are measured from here. On a real-time
// output the calling thread gets real-time scheduling where the system
// allows it, until the output is closed.
void startPlaybackClock(MidiOutHandle handle);

// Waits `delay` units after the previous event. The deadline is counted from
// the start of playback, so late wake-ups never add up. On a virtual-time
// output nothing sleeps. On an output with its own clock the wait follows
// that clock: it ends when the output's time reaches the event's time less
// the output's look-ahead, and before each message, while the output has no
// room for it, the send waits too (back-pressure). Ctrl-Z pauses here: the sounding notes are released,
// and the tune goes on where it was once the program is continued. Returns
// 0, or the signal that interrupted the wait.
int waitUnits(MidiOutHandle handle, unsigned delay);

// On an output with its own clock, waits until it has played up to the end
// of the tune (the last message's time); at once on any other output. Ctrl-Z
// pauses here. Returns 0, or the signal that interrupted the wait.
int waitForTuneEnd(MidiOutHandle handle);

// True when the playback follows the output's own clock (a real-time output
// with one, once the playback clock has started).
bool followsOutputClock(MidiOutHandle handle);

// True once the output's own clock has stood still for the stall limit (a
// stopped or hung sound server): the waits end, and every send fails with
// one failure, for the playback to report once and stop.
bool outputStopped(MidiOutHandle handle);

// How long an output's own clock may stand still before it counts as
// stopped (3 s unless set; the tests shorten it).
void setStallLimit(MidiOutHandle handle, std::int64_t nanos);

// Something to do in the waits of a real-time playback, such as drawing a
// progress line: called at the start of every wait and then every quarter of
// a second, and on an output with its own clock also as that clock reaches
// the time of messages it took ahead of their time, but never in the last
// few milliseconds before a deadline; with the playback time (every message
// up to it sent) and the time since the tune started (on an output with its
// own clock, that clock's time).
using IdleTask = std::function<void(std::uint64_t unit, std::int64_t elapsedNanos)>;
void setIdleTask(MidiOutHandle handle, IdleTask task);

// Messages of a real-time playback that went out more than 2 ms after their
// deadline (more, on an output that takes messages ahead of their time), and
// the worst of them. On an output with its own clock, a message is as late
// as that clock was past its time when the playback reached its unit: the
// messages due at one time are handed over one after another (waiting for
// room when the output's queue is full), and that is not lateness.
struct LateMessages {
  int count = 0;
  std::int64_t worstNanos = 0;
  std::int64_t thresholdNanos = 0;
};
LateMessages lateMessages(MidiOutHandle handle);

// Completes and closes the output; frees the handle. Returns midiInterrupted
// with the signal when one came before the output was complete: a file output
// is then discarded, and an output with its own clock stopped waiting for
// the tail to ring out (its failure, if it failed too, comes with the
// signal). Once a file is in place, a signal changes nothing.
MidiResult closeOutput(MidiOutHandle handle, int& signal);
MidiResult closeOutput(MidiOutHandle handle);

// After an interruption: releases every note that is still sounding, then
// closes the output keeping nothing half-done; frees the handle. Returns how
// many notes it released; `delivered` is midiOk when those releases went
// out, else the failure that says why they could not.
int abandonOutput(MidiOutHandle handle, MidiResult& delivered);
int abandonOutput(MidiOutHandle handle);

// After outputStopped: gives the output up, its releases asked for where it
// keeps a ledger of what its destination took; frees the handle. Returns the
// stream's failure, which then says what may still sound there.
MidiResult abandonStoppedOutput(MidiOutHandle handle);
