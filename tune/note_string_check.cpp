#include "note_string_check.h"

#include <cstdio>

#include "console.h"
#include "note_table.h"

namespace {

// "token 4 (columns 10-12) "E 2""
std::string where(std::string_view s, int token) {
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
  auto missing = [&](int token, int notesFound) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "%d notes were asked for, but the string holds only %d (with the chord markers "
                  "before them) and has no complete token %d (columns %zu-%zu); every token takes "
                  "three characters",
                  noOfNotes, notesFound, token + 1, static_cast<std::size_t>(token) * 3 + 1,
                  static_cast<std::size_t>(token) * 3 + 3);
    return reject(text);
  };
  auto hasToken = [&](int token) { return static_cast<std::size_t>(token) * 3 + 3 <= s.size(); };
  auto checkNote = [&](int token) -> int {
    const std::size_t at = static_cast<std::size_t>(token) * 3;
    const int semitone = semitoneOf(s[at], s[at + 1]);
    if (semitone < 0) {
      return reject(where(s, token) + ": '" + shown(s.substr(at, 1)) + "' is not a note letter (" +
                    letterList() + ")");
    }
    const int number = 12 * (octaveOf(s[at + 2]) + 1) + semitone;
    if (number > highestMidiNote) {
      return reject(where(s, token) + ": MIDI note " + std::to_string(number) +
                    " is above 127, the highest a MIDI data byte carries (G9); allowed: up to G9");
    }
    return 0;
  };

  int limit = noOfNotes;
  int chords = 0;
  for (int i = 0; i < limit; ++i) {
    if (!hasToken(i)) return missing(i, i - chords);
    const std::size_t at = static_cast<std::size_t>(i) * 3;
    if (s[at] == 'C' && s[at + 1] == 'h') {
      const char count = s[at + 2];
      if (count < '1' || count > '9') {
        return reject(where(s, i) + ": a chord marker needs a count digit 1 to 9 as its third character");
      }
      const int notes = count - '0';
      ++limit;
      ++chords;
      const int firstNote = i - chords + 1;  // notes before the chord
      if (firstNote + notes > noOfNotes) {
        char text[160];
        std::snprintf(text, sizeof text,
                      ": the chord of %d notes starts at note %d and reaches past note %d, the last "
                      "one asked for",
                      notes, firstNote + 1, noOfNotes);
        return reject(where(s, i) + text);
      }
      for (int j = 0; j < notes; ++j) {
        ++i;
        if (!hasToken(i)) return missing(i, i - chords);
        if (checkNote(i) != 0) return noteStringRejected;
      }
    } else if (checkNote(i) != 0) {
      return noteStringRejected;
    }
  }
  return 0;
}
