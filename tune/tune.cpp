/*
 * Turns a note string into a Tune; a refused string returns before tune is touched.
 */
#include "tune.h"

#include "note_string_check.h"
#include "note_table.h"

int readTune(std::string_view noteString, int noOfNotes, Tune& tune, std::string& problem) {
  if (const int checked = checkNoteString(noteString, noOfNotes, problem); checked != 0) return checked;
  buildNoteTable();
  // Generation fills 2 * noOfNotes events, so the extra zeroed one remains as the end marker.
  tune.events.assign(static_cast<std::size_t>(eventCount(noOfNotes)) + 1, NoteEvent{0, 0, 0, 0});
  generateEvents(noteString, noOfNotes, tune.events.data());
  tune.shape = tuneShape(noteString, noOfNotes);
  // Still a view of the caller's characters, which must outlive tune.
  tune.noteString = noteString.substr(0, static_cast<std::size_t>(tune.shape.tokens) * 3);
  tune.noOfNotes = noOfNotes;
  tune.tempo = tempo;
  return 0;
}
