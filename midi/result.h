#pragma once

// Result codes of the MIDI output operations. They carry the values of the
// Windows multimedia result codes, so a code means the same on every platform.
using MidiResult = unsigned;

constexpr MidiResult midiOk = 0;
constexpr MidiResult midiError = 1;          // unspecified error
constexpr MidiResult midiBadDeviceId = 2;    // no such output
constexpr MidiResult midiAllocated = 4;      // the output is in use
constexpr MidiResult midiNoDriver = 6;       // the output's driver is missing
constexpr MidiResult midiNoMemory = 7;
constexpr MidiResult midiBadErrorNumber = 9;
constexpr MidiResult midiInvalidParameter = 11;
constexpr MidiResult midiNoDevice = 68;      // no MIDI output at all

// Not a platform code: a file output was discarded because a signal
// interrupted the run before the file was in place, or a signal ended the
// wait for an output that did not answer as it opened. The playback turns
// it into the signal's status; it is never reported as an error.
constexpr MidiResult midiInterrupted = 0x7F00;

// Not a platform code: an output with a clock of its own has handed the
// message to the destinations that took it, and the rest (an input that is
// full) are to have it later; the port waits and asks the output again
// (ClockedOutput::continueSend). Never reported.
constexpr MidiResult midiNotTakenYet = 0x7F01;

// Not an output: PLINKOTONE_OUTPUT asked for the list of outputs, which has
// been shown; there is nothing to play. (No platform code has this value.)
constexpr MidiResult outputsListed = 0x10000;
