#pragma once

// The tune of a run without arguments: five E2+B2 power chords, then F#2, G2
// and C3, twice; 26 notes.
extern const char builtInTune[];
constexpr int builtInTuneNotes = 26;

// One run of the program: reads the arguments, plays at most one tune, prints
// the closing line and returns the exit status.
int runDriver(int argc, const char* const argv[]);
