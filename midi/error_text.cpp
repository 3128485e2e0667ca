/*
 * Keeps the latest failure text for each result code in one map that all the functions here share.
 * The failWith overloads write an entry and hand the code back, so a caller can record and return
 * in one statement. midiErrorText reads an entry as one line cut to a buffer, failureLines as
 * separate lines, and reportMidiError prints both forms. A code without an entry falls through to
 * platformErrorText.
 */
#include "error_text.h"

#include <cstring>
#include <map>

#include "console.h"

namespace {

std::map<MidiResult, FailureText>& failures() {
  static std::map<MidiResult, FailureText> texts;
  return texts;
}

// Empty lines are dropped, so "a\n\nb\n" gives "a" and "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// One line: the lines joined, their indentation dropped.
std::string oneLine(const std::string& text) {
  // "Looked for:\n  x" becomes "Looked for:; x"; a part of spaces alone adds no separator.
  std::string line;
  for (const std::string& part : linesOf(text)) {
    const std::size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    line += (line.empty() ? "" : "; ") + part.substr(start);
  }
  return line;
}

constexpr std::size_t errorTextSize = 120;

void copyCut(const std::string& text, char* buffer, std::size_t size) {
  // Needs size of at least 1, which midiErrorText checks first: at 0, size - 1 would wrap round.
  // With 120, at most 119 characters are kept before the terminator.
  const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace

MidiResult failWith(MidiResult code, std::string text) { return failWith(code, std::move(text), {}); }

MidiResult failWith(MidiResult code, std::string text, std::vector<std::string> stderrLines) {
  failures()[code] = FailureText{std::move(text), std::move(stderrLines)};
  return code;
}

FailureText recordedFailure(MidiResult code) {
  const auto found = failures().find(code);
  return found == failures().end() ? FailureText{} : found->second;
}

MidiResult failWith(MidiResult code, const FailureText& failure) {
  failures()[code] = failure;
  return code;
}

std::vector<std::string> failureLines(MidiResult code) {
  const auto found = failures().find(code);
  if (found == failures().end()) return {};
  // Lines given for standard error win over the text; they are not merged.
  return found->second.stderrLines.empty() ? linesOf(found->second.text) : found->second.stderrLines;
}

void clearFailures() { failures().clear(); }

MidiResult midiErrorText(MidiResult code, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return midiInvalidParameter;
  const auto found = failures().find(code);
  if (found == failures().end()) return platformErrorText(code, buffer, size);
  copyCut(oneLine(found->second.text), buffer, size);
  return midiOk;
}

void reportMidiError(MidiResult code) {
  char text[errorTextSize];
  const MidiResult lookup = midiErrorText(code, text, sizeof text);
  if (lookup == midiOk) {
    say("%s\r\n", text);
    const std::vector<std::string> lines = failureLines(code);
    // Empty when nothing is recorded for the code, so the text is fetched again into a larger
    // buffer, free of the 119-character cut.
    if (lines.empty()) {
      // The platform's own words: short, but said on standard error too.
      char full[2048];
      if (midiErrorText(code, full, sizeof full) == midiOk) complain("%s", full);
    }
    for (const std::string& line : lines) complain("%s", line.c_str());
  } else if (lookup == midiBadErrorNumber) {
    say("Strange error number returned!\r\n");
  } else {
    say("Specified pointer is invalid!\r\n");
  }
}
