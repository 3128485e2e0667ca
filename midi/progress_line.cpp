#include "progress_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "playback_services.h"
#include "note_table.h"

namespace {

constexpr int unknownColumns = 80;

const char* boldOn = "\x1b[1m";
const char* barOn = "\x1b[36m";
const char* styleOff = "\x1b[0m";

}  // namespace

bool ProgressLine::wanted() {
  const char* term = std::getenv("TERM");
  return isTerminal(2) && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

ProgressLine::ProgressLine(const NoteEvent* events, int noOfNotes, std::string rowSoFar)
    : events_(events), noOfNotes_(noOfNotes), prefix_(isTerminal(1) ? std::move(rowSoFar) : std::string()) {
  const char* noColour = std::getenv("NO_COLOR");
  colour_ = noColour == nullptr || *noColour == '\0';
  for (const NoteEvent* e = events; e->status != 0; ++e) {
    total_ += e->delay;
    unitOf_.push_back(total_);
  }
}

std::string ProgressLine::compose(std::uint64_t unit, std::int64_t elapsedNanos, int width) {
  for (; next_ < unitOf_.size() && unitOf_[next_] <= unit; ++next_) {
    const NoteEvent& e = events_[next_];
    if (e.data2 != 0) {
      ++sounding_[e.data1 & 0x7F];
      ++struck_;
    } else if (sounding_[e.data1 & 0x7F] > 0) {
      --sounding_[e.data1 & 0x7F];
    }
  }
  std::string notes;
  for (int note = 0; note < 128; ++note)
    if (sounding_[note] > 0) {
      if (!notes.empty()) notes += '+';
      notes += noteName(note);
    }
  if (notes.empty()) notes = "-";

  const double elapsed = std::min(static_cast<double>(elapsedNanos) / 1e9, static_cast<double>(total_) / 100.0);
  char times[64];
  std::snprintf(times, sizeof times, "%.1f / %.1f s", elapsed, static_cast<double>(total_) / 100.0);
  char count[32];
  std::snprintf(count, sizeof count, "%d/%d notes", struck_, noOfNotes_);

  // The visible text first, to fit the width; the escape codes around it.
  std::string plain = std::string(" ") + times + "  " + notes + "  " + count + " ";
  if (static_cast<int>(plain.size()) > width) plain.resize(static_cast<std::size_t>(std::max(0, width)));
  const int barRoom = width - static_cast<int>(plain.size()) - 2;
  std::string bar;
  if (barRoom >= 8) {
    const double done = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(unit) / static_cast<double>(total_));
    const int filled = static_cast<int>(done * barRoom + 0.5);
    bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(barRoom - filled), '.');
  }
  drawnWidth_ = plain.size() + (bar.empty() ? 0 : bar.size() + 2);
  if (!colour_) return plain + (bar.empty() ? "" : "[" + bar + "]");
  // Bold for what sounds; the bar in colour.
  std::string line = plain;
  const std::size_t at = line.find(notes);
  if (at != std::string::npos && at + notes.size() <= line.size())
    line = line.substr(0, at) + boldOn + notes + styleOff + line.substr(at + notes.size());
  if (!bar.empty()) line += std::string("[") + barOn + bar + styleOff + "]";
  return line;
}

void ProgressLine::draw(std::uint64_t unit, std::int64_t elapsedNanos) {
  if (!active_) return;
  int columns = terminalColumns();
  if (columns <= 0) columns = unknownColumns;
  // One column short of the edge, so that the terminal never wraps the line.
  const int width = columns - 1 - static_cast<int>(prefix_.size());
  if (width < 10) return;
  std::string line = "\r";
  line.append(prefix_).append(compose(unit, elapsedNanos, width));
  write(line);
}

void ProgressLine::clear() {
  if (!active_) return;
  active_ = false;
  if (drawnWidth_ == 0) return;
  std::string wipe = "\r";
  wipe.append(prefix_).append(drawnWidth_, ' ').append("\r").append(prefix_);
  write(wipe);
}

void ProgressLine::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
