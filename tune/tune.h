#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "events.h"

// A tune as the note string gives it, read once: what the outputs play and
// what those that show it or follow it need.
struct Tune {
  std::string_view noteString;    // the tokens that the played notes take
  int noOfNotes = 0;
  int tempo = 0;                  // delay units per ordinary note
  std::vector<NoteEvent> events;  // ends with the end marker
  TuneShape shape;                // which notes are chords, when each sounds
};

// Reads the first noOfNotes notes (noOfNotes > 0) of noteString at the
// current tempo: checks the string, sets the note table and generates the
// events (printing the "Generating" line). Returns 0, or noteStringRejected
// with a one-line explanation in problem and nothing generated.
int readTune(std::string_view noteString, int noOfNotes, Tune& tune, std::string& problem);
