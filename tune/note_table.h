#pragma once
#include <cstdint>
#include <string>

// MIDI note numbers by semitone above C (rows 0..11) and octave (columns 0..9):
// C4 is 60. The top of octave 9 (G#9..B9) gives 128..131, which no MIDI data
// byte can carry; the note-string check refuses those notes.
extern std::int32_t noteTable[12][10];

void buildNoteTable();

// The MIDI note number of a semitone above C in an octave, as noteTable holds it.
constexpr std::int32_t midiNoteOf(int semitone, int octave) { return 12 * (octave + 1) + semitone; }

// Semitone above C for a note letter and pitch character, or -1 for a letter
// that is not A..G. Only '#' raises a note, and not E or B.
int semitoneOf(char letter, char pitch);

// Octave of an octave character: '0'..'9', anything else is octave 0.
int octaveOf(char octave);

// The MIDI note number of a note token. The letter must be A..G.
std::int32_t noteNumber(char letter, char pitch, char octave);

constexpr std::int32_t highestMidiNote = 127;

// The name of a MIDI note number as the note strings write it, with the
// octave: 60 is "C4", 42 is "F#2".
std::string noteName(int midiNote);
