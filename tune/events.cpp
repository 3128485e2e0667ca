#include "events.h"

#include <string>

#include "console.h"
#include "note_table.h"
#include "note_tokens.h"

int tempo = 50;

namespace {

NoteEvent strike(std::int32_t note) {
  return {0, noteOnStatus, static_cast<std::uint8_t>(note), strikeVelocity};
}

NoteEvent release(int delay, std::int32_t note) {
  return {static_cast<std::uint8_t>(delay), noteOnStatus, static_cast<std::uint8_t>(note), 0};
}

}  // namespace

void generateEvents(std::string_view noteString, int noOfNotes, NoteEvent* eventList) {
  say("Generating MIDI output for %d notes...", noOfNotes);
  NoteTokens tokens(noteString, noOfNotes);
  for (NoteToken token; tokens.next(token);) {
    if (token.kind != NoteToken::Kind::note) continue;
    // A chord strikes its notes together, then releases them one at a time,
    // splitting the length of a note between them; a single note is a chord of one.
    const int length = token.endsTune ? 2 * tempo : tempo;
    const std::int32_t note = noteTable[token.semitone][token.octave];
    NoteEvent* chord = eventList + 2 * token.first;
    const int place = token.note - token.first;
    chord[place] = strike(note);
    chord[token.count + place] = release(length / token.count, note);
  }
  say("Done!\n");
}

TuneShape tuneShape(std::string_view noteString, int noOfNotes) {
  TuneShape shape;
  NoteTokens tokens(noteString, noOfNotes);
  for (NoteToken token; tokens.next(token);)
    if (token.kind == NoteToken::Kind::note) shape.chordOfNote.push_back(token.chord);
  shape.tokens = tokens.tokensRead();
  return shape;
}
