#include "events.h"

#include <string>

#include "console.h"
#include "decimal.h"
#include "note_table.h"

int tempo = 50;

namespace {

NoteEvent strike(std::int32_t note) {
  return {0, noteOnStatus, static_cast<std::uint8_t>(note), strikeVelocity};
}

NoteEvent release(int delay, std::int32_t note) {
  return {static_cast<std::uint8_t>(delay), noteOnStatus, static_cast<std::uint8_t>(note), 0};
}

std::int32_t noteAt(std::string_view s, int token) {
  const auto at = static_cast<std::size_t>(token) * 3;
  return noteNumber(s[at], s[at + 1], s[at + 2]);
}

bool isChordMarker(std::string_view s, int token) {
  const auto at = static_cast<std::size_t>(token) * 3;
  return s[at] == 'C' && s[at + 1] == 'h';
}

}  // namespace

void generateEvents(std::string_view noteString, int noOfNotes, NoteEvent* eventList) {
  say("Generating MIDI output for %d notes...", noOfNotes);
  int limit = noOfNotes;
  int chords = 0;
  for (int i = 0; i < limit; ++i) {
    const int length = i < limit - 1 ? tempo : 2 * tempo;
    if (isChordMarker(noteString, i)) {
      ++limit;
      ++chords;
      // The count is one digit: the note token after it starts with a letter.
      const char countText[2] = {noteString[static_cast<std::size_t>(i) * 3 + 2], '\0'};
      const int count = readDecimal(countText);
      NoteEvent* chord = eventList + 2 * (i - chords + 1);
      const int step = i + count < limit - 1 ? tempo / count : 2 * tempo / count;
      for (int j = 0; j < count; ++j) {
        ++i;
        const std::int32_t note = noteAt(noteString, i);
        chord[j] = strike(note);
        chord[count + j] = release(step, note);
      }
    } else {
      const std::int32_t note = noteAt(noteString, i);
      NoteEvent* single = eventList + 2 * (i - chords);
      single[0] = strike(note);
      single[1] = release(length, note);
    }
  }
  say("Done!\n");
}

TuneShape tuneShape(std::string_view noteString, int noOfNotes) {
  TuneShape shape;
  int limit = noOfNotes;
  int chords = 0;
  for (int i = 0; i < limit; ++i) {
    if (isChordMarker(noteString, i)) {
      ++limit;
      ++chords;
      const char countText[2] = {noteString[static_cast<std::size_t>(i) * 3 + 2], '\0'};
      const int count = readDecimal(countText);
      shape.chordOfNote.insert(shape.chordOfNote.end(), static_cast<std::size_t>(count), chords);
      i += count;
    } else {
      shape.chordOfNote.push_back(0);
    }
  }
  shape.tokens = limit;
  return shape;
}
