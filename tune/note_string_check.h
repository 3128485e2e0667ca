#pragma once
#include <string>
#include <string_view>

// Result code of a run whose note string was refused. It lies outside every
// MIDI result code (0..11, 64..71) and outside the signal statuses (129..).
constexpr int noteStringRejected = 100;

// Checks that generation can play the first noOfNotes notes of noteString
// (noOfNotes > 0): every token it reads is there, every note letter is A..G,
// every chord count is 1..9, no chord reaches past the last note and every
// note fits a MIDI data byte. Reads only the tokens generation reads, once.
// Returns 0, or noteStringRejected with a one-line explanation in problem.
int checkNoteString(std::string_view noteString, int noOfNotes, std::string& problem);
