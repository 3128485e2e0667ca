#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "result.h"

// Records why an operation failed, in words, and returns its code. The text
// is what the error-text lookup gives for that code until another failure
// with the same code replaces it.
// A text of several lines is one line on standard output (its lines joined
// by "; ") and stays several lines on standard error.
MidiResult failWith(MidiResult code, std::string text);

// The same, with what standard error says instead of the text: lines that a
// person reads at a glance, such as what was looked for and the ways on.
MidiResult failWith(MidiResult code, std::string text, std::vector<std::string> stderrLines);

// The recorded text of a failure as its lines (empty when none is recorded),
// for composing a failure out of others.
std::vector<std::string> failureLines(MidiResult code);

// A failure's texts, kept apart from the record: a later failure with the
// same code replaces the recorded text, not this.
struct FailureText {
  std::string text;
  std::vector<std::string> stderrLines;  // empty: the text's lines
};
FailureText recordedFailure(MidiResult code);
// Records the kept texts again for `code`, and returns it.
MidiResult failWith(MidiResult code, const FailureText& failure);

// Forgets every recorded failure text.
void clearFailures();

// The text of a result code into a buffer, cut to fit, like the platform's
// midiOutGetErrorText: 0 on success, midiBadErrorNumber for a code it does not
// know, midiInvalidParameter for a missing or empty buffer.
MidiResult midiErrorText(MidiResult code, char* buffer, std::size_t size);

// Prints the text of a non-zero result code on one line, cut to fit the
// 120-character buffer, and says the failure in full on standard error.
void reportMidiError(MidiResult code);

// The platform's own words for a code it defines, or midiBadErrorNumber.
MidiResult platformErrorText(MidiResult code, char* buffer, std::size_t size);
