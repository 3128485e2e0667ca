/*
 * Converts between note characters, semitone and octave pairs, and MIDI numbers; noteTable holds
 * zeros until buildNoteTable has run.
 */
#include "note_table.h"

std::int32_t noteTable[12][10];

void buildNoteTable() {
  for (int semitone = 0; semitone < 12; ++semitone)
    for (int octave = 0; octave < 10; ++octave) noteTable[semitone][octave] = midiNoteOf(semitone, octave);
}

int semitoneOf(char letter, char pitch) {
  const bool sharp = pitch == '#';
  switch (letter) {
    case 'C': return sharp ? 1 : 0;
    case 'D': return sharp ? 3 : 2;
    case 'E': return 4;
    case 'F': return sharp ? 6 : 5;
    case 'G': return sharp ? 8 : 7;
    case 'A': return sharp ? 10 : 9;
    case 'B': return 11;
    default: return -1;
  }
}

int octaveOf(char octave) { return octave >= '0' && octave <= '9' ? octave - '0' : 0; }

// Needs a filled noteTable; another letter would index row -1.
std::int32_t noteNumber(char letter, char pitch, char octave) {
  return noteTable[semitoneOf(letter, pitch)][octaveOf(octave)];
}

std::string noteName(int midiNote) {
  static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  if (midiNote < 0) return "?";
  // MIDI 0 to 11 lie in octave -1, hence the subtraction: 60 / 12 - 1 is 4.
  return names[midiNote % 12] + std::to_string(midiNote / 12 - 1);
}
