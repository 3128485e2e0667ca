#pragma once
#include <cstddef>
#include <string_view>

#include "note_table.h"

// One token of a note string. Every token takes three characters: a note
// ("C#4", "E 2") or a chord marker ("Ch2") whose digit counts the notes after
// it that sound together. Inside a chord every token is a note, even one that
// starts with "Ch".
struct NoteToken {
  enum class Kind {
    note,
    chordMarker,
    missing,  // the string ends before this token is complete
  };
  Kind kind = Kind::missing;
  int index = 0;  // from 0; the token takes columns 3 * index + 1 to 3 * index + 3
  int note = 0;   // a note's place in strike order from 0; else the notes before the token
  int chord = 0;  // 0 for a single note, else the chord (1, 2, ...) the marker opens or the note is in
  int first = 0;  // the place of the chord's first note; a single note's own place
  int count = 1;  // notes in the chord (1 for a single note); a marker whose count is no digit 1..9 has 0
  bool reachesPast = false;  // a chord marker whose notes go past the last note asked for
  bool endsTune = false;     // the note, or the chord it is in or opens, holds the last note asked for
  int semitone = -1;         // a note's semitone above C, or -1 when its letter is not A..G
  int octave = 0;            // a note's octave, 0..9
};

// Reads the tokens that the first noOfNotes notes of a note string take, in
// order, and no others. The walk ends early after a missing token, a chord
// marker without a count digit 1..9 or reaching past the last note, and a
// note whose letter is not A..G: what follows such a token cannot be read as
// notes.
class NoteTokens {
 public:
  NoteTokens(std::string_view noteString, int noOfNotes) : s_(noteString), noOfNotes_(noOfNotes) {}

  // The next token into `token`, or false when the walk is over.
  bool next(NoteToken& token);

  // Tokens read so far.
  int tokensRead() const { return index_; }

 private:
  std::string_view s_;
  int noOfNotes_;
  int index_ = 0;
  int notes_ = 0;
  int chords_ = 0;
  NoteToken chord_;  // the marker of the chord being read
  int chordLeft_ = 0;
  bool over_ = false;
};

// Inline, so that the check and the generation, which read a long string
// through it token by token, keep their speed.
inline bool NoteTokens::next(NoteToken& token) {
  if (over_ || notes_ >= noOfNotes_) return false;
  const std::size_t at = static_cast<std::size_t>(index_) * 3;
  token = NoteToken{};
  token.index = index_;
  token.note = notes_;
  if (at + 3 > s_.size()) {
    over_ = true;
    return true;
  }
  ++index_;
  if (chordLeft_ == 0 && s_[at] == 'C' && s_[at + 1] == 'h') {
    token.kind = NoteToken::Kind::chordMarker;
    token.chord = ++chords_;
    token.first = notes_;
    const char digit = s_[at + 2];
    token.count = digit >= '1' && digit <= '9' ? digit - '0' : 0;
    token.reachesPast = notes_ + token.count > noOfNotes_;
    token.endsTune = notes_ + token.count == noOfNotes_;
    over_ = token.count == 0 || token.reachesPast;
    chord_ = token;
    chordLeft_ = token.count;
    return true;
  }
  token.kind = NoteToken::Kind::note;
  if (chordLeft_ > 0) {
    --chordLeft_;
    token.chord = chord_.chord;
    token.first = chord_.first;
    token.count = chord_.count;
    token.endsTune = chord_.endsTune;
  } else {
    token.first = notes_;
    token.endsTune = notes_ + 1 == noOfNotes_;
  }
  token.semitone = semitoneOf(s_[at], s_[at + 1]);
  token.octave = octaveOf(s_[at + 2]);
  over_ = token.semitone < 0;
  ++notes_;
  return true;
}
