#pragma once
#include <cstddef>
#include <string>

#include "result.h"

// Records why an operation failed, in words, and returns its code. The text
// is what the error-text lookup gives for that code until another failure
// with the same code replaces it.
MidiResult failWith(MidiResult code, std::string text);

// Forgets every recorded failure text.
void clearFailures();

// The text of a result code into a buffer, cut to fit, like the platform's
// midiOutGetErrorText: 0 on success, midiBadErrorNumber for a code it does not
// know, midiInvalidParameter for a missing or empty buffer.
MidiResult midiErrorText(MidiResult code, char* buffer, std::size_t size);

// Prints the text of a non-zero result code on one line. A text cut to fit the
// 120-character buffer also goes to standard error in full.
void reportMidiError(MidiResult code);

// The platform's own words for a code it defines, or midiBadErrorNumber.
MidiResult platformErrorText(MidiResult code, char* buffer, std::size_t size);
