#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "output_backend.h"
#include "result.h"

// The MIDI output port: the few operations on a MIDI output that the playback
// needs, whatever backend serves them.
struct MidiOut;

// Gives up an output that was neither closed nor abandoned, as abandonOutput
// does: nothing queued plays on, no note is left sounding, no file is kept.
struct AbandonOutput {
  void operator()(MidiOut* out) const;
};
// An open output, owned: one that goes without having been closed or
// abandoned abandons its output.
using MidiOutHandle = std::unique_ptr<MidiOut, AbandonOutput>;

// An open, or why it failed: `out` is empty unless `result` is midiOk.
struct OpenedOutput {
  // Not explicit: an open that fails answers with its failure.
  OpenedOutput(MidiResult failure) : result(failure) {}
  explicit OpenedOutput(MidiOutHandle opened) : out(std::move(opened)) {}
  MidiResult result = midiOk;
  MidiOutHandle out;
};

// The output that PLINKOTONE_OUTPUT names; unset or empty, the default.
OpenedOutput openDefaultOutput();

// The output that a value of PLINKOTONE_OUTPUT names (empty: the default).
OpenedOutput openNamedOutput(std::string_view choice);

// Wraps an output that the caller made (the tests' and benchmarks' devices).
OpenedOutput adoptOutput(std::unique_ptr<OutputBackend> backend);

// Tells the output what it is about to play (before the program change).
void describeTune(MidiOut& out, const Tune& tune);

// True when the output plays in real time (and the playback waits for it).
bool isRealTime(const MidiOut& out);

MidiResult sendShortMessage(MidiOut& out, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);

// Sends a program change on channel 1; a failure is reported and returned.
MidiResult sendProgramChange(MidiOut& out, std::uint8_t program);

// Playback time starts now: waits are measured from here. On a real-time
// output the calling thread gets real-time scheduling where the system
// allows it, until the output is closed.
void startPlaybackClock(MidiOut& out);

// Waits `delay` units after the previous event. The deadline is counted from
// the start of playback, so late wake-ups never add up. On a virtual-time
// output nothing sleeps. On an output with its own clock the wait follows
// that clock: it ends when the output's time reaches the event's time less
// the output's look-ahead, and before each message, while the output has no
// room for it, the send waits too (back-pressure). Ctrl-Z pauses here: the sounding notes are released,
// and the tune goes on where it was once the program is continued. Returns
// 0, or the signal that interrupted the wait.
int waitUnits(MidiOut& out, unsigned delay);

// On an output with its own clock, waits until it has played up to the end
// of the tune (the last message's time); at once on any other output. Ctrl-Z
// pauses here. Returns 0, or the signal that interrupted the wait.
int waitForTuneEnd(MidiOut& out);

// True when the playback follows the output's own clock (a real-time output
// with one, once the playback clock has started).
bool followsOutputClock(const MidiOut& out);

// True once the output's own clock has stood still for the stall limit (a
// stopped or hung sound server): the waits end, and every send fails with
// one failure, for the playback to report once and stop.
bool outputStopped(const MidiOut& out);

// How long an output's own clock may stand still during the tune before it
// counts as stopped (unless set, the output's own budget: 2 s on JACK MIDI,
// 3 s on the sequencer, 5 s on the built-in synthesizer; the tests shorten
// it).
void setStallLimit(MidiOut& out, std::int64_t nanos);

// Something to do in the waits of a real-time playback, such as drawing a
// progress line: called at the start of every wait and then every quarter of
// a second, and on an output with its own clock also as that clock reaches
// the time of messages it took ahead of their time, but never in the last
// few milliseconds before a deadline; with the playback time (every message
// up to it sent) and the time since the tune started (on an output with its
// own clock, that clock's time).
using IdleTask = std::function<void(std::uint64_t unit, std::int64_t elapsedNanos)>;
void setIdleTask(MidiOut& out, IdleTask task);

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
LateMessages lateMessages(MidiOut& out);

// Completes and closes the output. `result` is midiInterrupted with the
// signal when one came before the output was complete: a file output is then
// discarded, and an output with its own clock stopped waiting for the tail to
// ring out (its failure, if it failed too, comes with the signal). Once a file
// is in place, a signal changes nothing.
struct ClosedOutput {
  MidiResult result = midiOk;
  int signal = 0;
};
ClosedOutput closeOutput(MidiOutHandle out);

// After an interruption: releases every note that is still sounding, then
// closes the output keeping nothing half-done. `released` counts those notes;
// `delivered` is midiOk when their releases went out, else the failure that
// says why they could not.
struct AbandonedOutput {
  int released = 0;
  MidiResult delivered = midiOk;
};
AbandonedOutput abandonOutput(MidiOutHandle out);

// After outputStopped: gives the output up, its releases asked for where it
// keeps a ledger of what its destination took. Returns the stream's failure,
// which then says what may still sound there.
MidiResult abandonStoppedOutput(MidiOutHandle out);
