// libFuzzer target: the token walk, the note-string check, event generation
// and the tune's shape never read outside the string or write outside the
// list; the walk yields no more notes than asked for, whatever the string;
// every string the check accepts yields exactly two events per note, each a
// valid Note On, and a shape whose notes sound when those events say.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "console.h"
#include "events.h"
#include "note_string_check.h"
#include "note_table.h"
#include "note_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* discard = std::fopen("/dev/null", "w");
  consoleOut = discard;
  if (size < 2) return 0;
  const int noOfNotes = data[0] | (data[1] & 0x0F) << 8;  // 0..4095
  tempo = data[1] >> 4 << 2;                              // 0..60
  if (tempo > 50) tempo = 50;
  // An exact-size copy, so that a read past the end is caught.
  const std::size_t length = size - 2;
  const std::unique_ptr<char[]> text(new char[length == 0 ? 1 : length]);
  std::memcpy(text.get(), data + 2, length);
  const std::string_view noteString(text.get(), length);

  NoteTokens tokens(noteString, noOfNotes);
  int notesWalked = 0;
  for (NoteToken token; tokens.next(token);) notesWalked += token.kind == NoteToken::Kind::note;
  if (notesWalked > noOfNotes || static_cast<std::size_t>(tokens.tokensRead()) * 3 > length) std::abort();

  std::string problem;
  if (noOfNotes <= 0 || checkNoteString(noteString, noOfNotes, problem) != 0) return 0;
  buildNoteTable();
  const int events = eventCount(noOfNotes);
  const std::unique_ptr<NoteEvent[]> list(new NoteEvent[static_cast<std::size_t>(events)]());
  generateEvents(noteString, noOfNotes, list.get());
  const TuneShape shape = tuneShape(noteString, noOfNotes);
  if (shape.notes.size() != static_cast<std::size_t>(noOfNotes) || shape.chordOfNote.size() != shape.notes.size() ||
      static_cast<std::size_t>(shape.tokens) * 3 > length)
    std::abort();
  int strikes = 0;
  std::uint64_t unit = 0;
  // Each release of the events is some note's release in the shape, and the other way round.
  std::vector<std::pair<int, std::uint64_t>> releases;
  std::vector<std::pair<int, std::uint64_t>> shapeReleases;
  for (const SoundingNote& note : shape.notes) shapeReleases.emplace_back(note.key, note.released);
  for (int k = 0; k < events; ++k) {
    const NoteEvent& e = list[static_cast<std::size_t>(k)];
    if (e.status != noteOnStatus || e.data1 > 127 || (e.data2 != 0 && e.data2 != strikeVelocity)) std::abort();
    unit += e.delay;
    if (e.data2 == strikeVelocity) {
      if (e.delay != 0) std::abort();
      const SoundingNote& note = shape.notes[static_cast<std::size_t>(strikes)];
      if (note.key != e.data1 || note.struck != unit || note.released < note.struck) std::abort();
      ++strikes;
    }
    if (e.data2 == 0) releases.emplace_back(e.data1, unit);
    if (e.delay > 2 * tempo) std::abort();
  }
  if (strikes != noOfNotes || unit != shape.length) std::abort();
  std::sort(releases.begin(), releases.end());
  std::sort(shapeReleases.begin(), shapeReleases.end());
  if (releases != shapeReleases) std::abort();
  return 0;
}
