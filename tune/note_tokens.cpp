/*
 * Cuts the note string into three-character tokens, one per call, and carries a chord marker's
 * data over to its notes. A token that stops the walk is still returned, with over_ set, so the
 * caller can see its fault before the next call returns false.
 */
#include "note_tokens.h"

#include "note_table.h"

bool NoteTokens::next(NoteToken& token) {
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
  // Testing chordLeft_ keeps "Ch2" inside a chord a note, a C in octave 2.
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
