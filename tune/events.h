#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

// One timed MIDI event, four bytes in this order.
struct NoteEvent {
  std::uint8_t delay;   // wait before sending, in delay units of 10 ms
  std::uint8_t status;  // 0x90 (Note On, channel 1); 0 only in the end marker
  std::uint8_t data1;   // MIDI note number
  std::uint8_t data2;   // velocity: 0x7F strikes, 0 releases
};
static_assert(sizeof(NoteEvent) == 4);

constexpr std::uint8_t noteOnStatus = 0x90;
constexpr std::uint8_t strikeVelocity = 0x7F;
constexpr int delayUnitMs = 10;
constexpr std::int64_t nanosPerUnit = std::int64_t{delayUnitMs} * 1'000'000;

// Length of one ordinary note in delay units; the driver sets it per run.
extern int tempo;

// Number of events (without the end marker) that a tune of noOfNotes notes
// takes: a strike and a release per note.
inline int eventCount(int noOfNotes) { return 2 * noOfNotes; }

// Writes the events of the first noOfNotes notes of noteString into
// eventList, which has room for eventCount(noOfNotes) events. The note string
// must have passed checkNoteString for this count; tempo and noteTable must be
// set. Prints the "Generating" progress line.
void generateEvents(std::string_view noteString, int noOfNotes, NoteEvent* eventList);

// When one note of a tune sounds: its MIDI note, and the playback times (in
// delay units since the tune started) of the strike and the release that
// generateEvents writes for it.
struct SoundingNote {
  std::uint8_t key = 0;
  std::uint64_t struck = 0;
  std::uint64_t released = 0;  // not before struck
};

// Which notes a tune strikes together and when each sounds, for the outputs
// that show the tune or follow it. Same preconditions as generateEvents.
struct TuneShape {
  std::vector<int> chordOfNote;     // per note in strike order: 0 for a single note, else its chord (1, 2, ...)
  std::vector<SoundingNote> notes;  // per note in strike order
  std::uint64_t length = 0;         // when the last note ends
  int tokens = 0;                   // the tokens that the notes take
};
TuneShape tuneShape(std::string_view noteString, int noOfNotes);
