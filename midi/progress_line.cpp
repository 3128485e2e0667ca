#include "progress_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events.h"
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

ProgressLine::ProgressLine(std::vector<SoundingNote> notes, std::uint64_t length, std::string rowSoFar)
    : notes_(std::move(notes)), total_(length), prefix_(isTerminal(1) ? std::move(rowSoFar) : std::string()) {
  const char* noColour = std::getenv("NO_COLOR");
  colour_ = noColour == nullptr || *noColour == '\0';
}

std::string ProgressLine::compose(std::uint64_t unit, std::int64_t elapsedNanos, int width) {
  // What sounds at the time shown: the messages handed over ahead of their
  // time (an output with its own clock takes them early) count from it.
  // Times only move forward.
  heard_ = std::max(heard_, std::min<std::uint64_t>(unit, static_cast<std::uint64_t>(
                                                              std::max<std::int64_t>(0, elapsedNanos) / nanosPerUnit)));
  const std::uint64_t heard = heard_;
  // A note sounds from its strike up to its release; the notes come in strike order.
  while (struck_ < notes_.size() && notes_[struck_].struck <= heard) ++struck_;
  while (firstSounding_ < struck_ && notes_[firstSounding_].released <= heard) ++firstSounding_;
  bool sounding[128] = {};
  for (std::size_t k = firstSounding_; k < struck_; ++k)
    if (notes_[k].released > heard) sounding[notes_[k].key & 0x7F] = true;
  std::vector<std::string> names;
  for (int note = 0; note < 128; ++note)
    if (sounding[note]) names.emplace_back(noteName(note));
  std::string notes;
  for (const std::string& name : names) notes += (notes.empty() ? "" : "+") + name;
  if (notes.empty()) notes = "-";

  const double elapsed = std::min(static_cast<double>(elapsedNanos) / 1e9, static_cast<double>(total_) / 100.0);
  char now[32];
  std::snprintf(now, sizeof now, "%.1f", elapsed);
  char total[32];
  std::snprintf(total, sizeof total, " / %.1f", static_cast<double>(total_) / 100.0);
  char count[32];
  std::snprintf(count, sizeof count, "  %zu/%zu notes", struck_, notes_.size());

  // The visible text first, to fit the width: the counter goes first, then
  // the total, then the time; a chord too wide keeps its first whole names.
  const std::size_t room = static_cast<std::size_t>(std::max(0, width));
  std::string plain;
  for (const std::string& candidate : {std::string(" ") + now + total + " s  " + notes + count + " ",
                                       std::string(" ") + now + total + " s  " + notes + " ",
                                       std::string(" ") + now + " s  " + notes + " ", " " + notes + " "}) {
    if (candidate.size() <= room) {
      plain = candidate;
      break;
    }
  }
  if (plain.empty()) {
    notes.clear();
    for (const std::string& name : names) {
      if (notes.size() + name.size() + 3 > room) break;
      notes += name + "+";
    }
    plain = notes.empty() ? std::string() : " " + notes;
  }
  const int barRoom = width - static_cast<int>(plain.size()) - 2;
  std::string bar;
  if (barRoom >= 8) {
    const double done = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(heard) / static_cast<double>(total_));
    const int filled = static_cast<int>(done * barRoom + 0.5);
    bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(barRoom - filled), '.');
  }
  drawnWidth_ = plain.size() + (bar.empty() ? 0 : bar.size() + 2);
  if (!colour_) return plain + (bar.empty() ? "" : "[" + bar + "]");
  // Bold for what sounds; the bar in colour.
  std::string line = plain;
  const std::size_t at = notes.empty() ? std::string::npos : line.find(notes);
  if (at != std::string::npos)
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
  // After a line that the terminal took only in part, CAN ends whatever
  // escape sequence was cut short.
  std::string line = cut_ ? "\x18\r" : "\r";
  const std::size_t before = drawnWidth_;
  line.append(prefix_).append(compose(unit, elapsedNanos, width));
  // A shorter line than the last (narrow, without the bar) covers the rest.
  if (drawnWidth_ < before) {
    line.append(before - drawnWidth_, ' ');
    drawnWidth_ = before;
  }
  cut_ = !writeTerminalNoWait(line);
}

void ProgressLine::clear() {
  if (!active_) return;
  active_ = false;
  if (drawnWidth_ == 0) return;
  std::string wipe = cut_ ? "\x18\r" : "\r";
  if (colour_) wipe.append(styleOff);
  wipe.append(prefix_).append(drawnWidth_, ' ').append("\r").append(prefix_);
  // The tune is over (or stopped): the messages that follow wait for a
  // stopped terminal all the same, and the wipe must not be lost.
  if (!writeTerminalNoWait(wipe)) {
    std::fwrite(wipe.data(), 1, wipe.size(), stderr);
    std::fflush(stderr);
  }
}
