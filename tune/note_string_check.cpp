/*
 * Walks a note string with the token reader that generation uses and turns the first fault into
 * one line of text. checkNoteString tests each token as NoteTokens yields it and returns at the
 * first that fails. A walk without a fault returns 0 and leaves problem as it was.
 */
#include "note_string_check.h"

#include <cstdio>

#include "console.h"
#include "note_table.h"
#include "note_tokens.h"

namespace {

// "token 4 (columns 10-12) "E 2""
std::string where(std::string_view s, int token) {
  // Token 3 starts at offset 9 and is shown as token 4, columns 10-12. Callers pass complete
  // tokens only, as substr throws when first lies beyond the end.
  const std::size_t first = static_cast<std::size_t>(token) * 3;
  char head[80];
  std::snprintf(head, sizeof head, "token %d (columns %zu-%zu) \"", token + 1, first + 1, first + 3);
  return head + shown(s.substr(first, 3)) + "\"";
}

std::string letterList() { return "allowed: A B C D E F G, in upper case"; }

}  // namespace

int checkNoteString(std::string_view s, int noOfNotes, std::string& problem) {
  auto reject = [&](std::string text) {
    problem = "note string rejected: " + std::move(text);
    return noteStringRejected;
  };
  NoteTokens tokens(s, noOfNotes);
  for (NoteToken token; tokens.next(token);) {
    const std::size_t at = static_cast<std::size_t>(token.index) * 3;
    if (token.kind == NoteToken::Kind::missing) {
      char text[320];
      std::snprintf(text, sizeof text,
                    "%d notes were asked for, but the string holds only %d (with the chord markers "
                    "before them) and has no complete token %d (columns %zu-%zu); every token takes "
                    "three characters",
                    noOfNotes, token.note, token.index + 1, at + 1, at + 3);
      return reject(text);
    }
    if (token.kind == NoteToken::Kind::chordMarker) {
      if (token.count == 0) {
        return reject(where(s, token.index) +
                      ": a chord marker needs a count digit 1 to 9 as its third character");
      }
      // With 3 notes asked for, "Ch2" after two single notes has first 2 and count 2, and 2 + 2
      // exceeds 3.
      if (token.reachesPast) {
        char text[160];
        std::snprintf(text, sizeof text,
                      ": the chord of %d notes starts at note %d and reaches past note %d, the last "
                      "one asked for",
                      token.count, token.first + 1, noOfNotes);
        return reject(where(s, token.index) + text);
      }
      continue;
    }
    if (token.semitone < 0) {
      return reject(where(s, token.index) + ": '" + shown(s.substr(at, 1)) + "' is not a note letter (" +
                    letterList() + ")");
    }
    // Computed rather than looked up, because readTune fills noteTable only after this check. G#9
    // gives 12 * 10 + 8 = 128 and is refused.
    const int number = midiNoteOf(token.semitone, token.octave);
    if (number > highestMidiNote) {
      return reject(where(s, token.index) + ": MIDI note " + std::to_string(number) +
                    " is above 127, the highest a MIDI data byte carries (G9); allowed: up to G9");
    }
  }
  return 0;
}
