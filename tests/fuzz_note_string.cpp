// libFuzzer target: the note-string check and event generation never read
// outside the string or write outside the list, and every string the check
// accepts yields exactly two events per note, each a valid Note On.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console.h"
#include "events.h"
#include "note_string_check.h"
#include "note_table.h"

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

  std::string problem;
  if (noOfNotes <= 0 || checkNoteString(noteString, noOfNotes, problem) != 0) return 0;
  buildNoteTable();
  const int events = eventCount(noOfNotes);
  const std::unique_ptr<NoteEvent[]> list(new NoteEvent[static_cast<std::size_t>(events)]());
  generateEvents(noteString, noOfNotes, list.get());
  int strikes = 0;
  for (int k = 0; k < events; ++k) {
    const NoteEvent& e = list[static_cast<std::size_t>(k)];
    if (e.status != noteOnStatus || e.data1 > 127 || (e.data2 != 0 && e.data2 != strikeVelocity)) std::abort();
    if (e.data2 == strikeVelocity) {
      if (e.delay != 0) std::abort();
      ++strikes;
    }
    if (e.delay > 2 * tempo) std::abort();
  }
  if (strikes != noOfNotes) std::abort();
  return 0;
}
