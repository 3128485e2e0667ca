#pragma once
#include <functional>
#include <string_view>

#include "output_port.h"

// Opens an output for the playback: openDefaultOutput, or a test's device.
using OutputOpener = std::function<OpenedOutput()>;

constexpr std::uint8_t tuneProgram = 24;  // General MIDI 25, nylon guitar

// Plays the first noOfNotes notes of noteString from start to end on the
// output that PLINKOTONE_OUTPUT names. Returns 0, the first MIDI result code
// that failed, noteStringRejected, or 128 + the signal that interrupted it.
int playNoteString(std::string_view noteString, int noOfNotes);
int playNoteString(std::string_view noteString, int noOfNotes, const OutputOpener& openOutput);
