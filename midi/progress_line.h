#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "events.h"

// A line on standard error that follows a tune while it plays in real time:
// elapsed and total time, the note or chord sounding then, notes played of
// all, and a bar. Rewritten in place with a carriage return, and only drawn in the
// waits between messages, never waiting for the terminal: while it does not
// read (Ctrl-S), the line is simply not updated. Standard output keeps exactly the program's
// messages; when it shares the terminal, the line is drawn after the text
// that standard output left on the row ("Playing MIDI Sequence..."), so that
// the next message completes that text as it would without the line.
class ProgressLine {
 public:
  // Whether a progress line belongs on standard error: a terminal, and TERM
  // is not "dumb".
  static bool wanted();

  // notes: when each note of the tune sounds, in strike order; length: when
  // the tune ends. rowSoFar is what standard output has written on the
  // current row, drawn first when it shares the terminal.
  ProgressLine(std::vector<SoundingNote> notes, std::uint64_t length, std::string rowSoFar);

  // Draws the line for playback time `unit` (every message up to it sent)
  // and `elapsedNanos` since the tune started.
  void draw(std::uint64_t unit, std::int64_t elapsedNanos);

  // Wipes the line, leaving the cursor where standard output left it. Drawing
  // stops for good.
  void clear();

  // The line's text for playback time `unit` and `elapsedNanos`, `width`
  // columns wide at most (escape codes aside): the notes that sound at the
  // time shown, which is the output's own when it has a clock (a message
  // handed over ahead of its time sounds at its time). At narrow widths the
  // bar goes first, then the count of notes, then the total; a note's name
  // is never cut. Times only move forward.
  std::string compose(std::uint64_t unit, std::int64_t elapsedNanos, int width);

 private:
  std::vector<SoundingNote> notes_;
  std::uint64_t total_ = 0;
  std::string prefix_;
  bool colour_;
  bool active_ = true;
  bool cut_ = false;  // the last line drawn reached the terminal only in part
  std::size_t drawnWidth_ = 0;
  std::uint64_t heard_ = 0;       // the latest time shown
  std::size_t struck_ = 0;        // notes struck by then
  std::size_t firstSounding_ = 0;  // every note before it has been released by then
};
