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

NoteEvent release(std::uint8_t delay, std::int32_t note) {
  return {delay, noteOnStatus, static_cast<std::uint8_t>(note), 0};
}

// The wait before each release of a note: the notes of a chord share the
// length of one note, and the last note or chord of the tune lasts twice as long.
std::uint8_t releaseDelay(const NoteToken& note) {
  return static_cast<std::uint8_t>((note.endsTune ? 2 * tempo : tempo) / note.count);
}

}  // namespace

void generateEvents(std::string_view noteString, int noOfNotes, NoteEvent* eventList) {
  say("Generating MIDI output for %d notes...", noOfNotes);
  NoteTokens tokens(noteString, noOfNotes);
  for (NoteToken token; tokens.next(token);) {
    if (token.kind != NoteToken::Kind::note) continue;
    // A chord strikes its notes together, then releases them one at a time;
    // a single note is a chord of one.
    const std::int32_t note = noteTable[token.semitone][token.octave];
    NoteEvent* chord = eventList + 2 * token.first;
    const int place = token.note - token.first;
    chord[place] = strike(note);
    chord[token.count + place] = release(releaseDelay(token), note);
  }
  say("Done!\n");
}

TuneShape tuneShape(std::string_view noteString, int noOfNotes) {
  TuneShape shape;
  NoteTokens tokens(noteString, noOfNotes);
  std::uint64_t chordStruck = 0;
  for (NoteToken token; tokens.next(token);) {
    if (token.kind != NoteToken::Kind::note) continue;
    shape.chordOfNote.push_back(token.chord);
    const std::uint64_t delay = releaseDelay(token);
    const int place = token.note - token.first;
    if (place == 0) {
      chordStruck = shape.length;
      shape.length += delay * static_cast<std::uint64_t>(token.count);
    }
    const auto key = static_cast<std::uint8_t>(noteTable[token.semitone][token.octave]);
    shape.notes.push_back({key, chordStruck, chordStruck + delay * static_cast<std::uint64_t>(place + 1)});
  }
  shape.tokens = tokens.tokensRead();
  return shape;
}
