#include "error_text.h"

#include <cstring>
#include <map>

#include "console.h"

namespace {

std::map<MidiResult, std::string>& failures() {
  static std::map<MidiResult, std::string> texts;
  return texts;
}

constexpr std::size_t errorTextSize = 120;

void copyCut(const std::string& text, char* buffer, std::size_t size) {
  const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace

MidiResult failWith(MidiResult code, std::string text) {
  failures()[code] = std::move(text);
  return code;
}

void clearFailures() { failures().clear(); }

MidiResult midiErrorText(MidiResult code, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return midiInvalidParameter;
  const auto found = failures().find(code);
  if (found == failures().end()) return platformErrorText(code, buffer, size);
  copyCut(found->second, buffer, size);
  return midiOk;
}

void reportMidiError(MidiResult code) {
  char text[errorTextSize];
  const MidiResult lookup = midiErrorText(code, text, sizeof text);
  if (lookup == midiOk) {
    say("%s\r\n", text);
    char full[2048];
    if (midiErrorText(code, full, sizeof full) == midiOk && std::strlen(full) >= errorTextSize) complain("%s", full);
  } else if (lookup == midiBadErrorNumber) {
    say("Strange error number returned!\r\n");
  } else {
    say("Specified pointer is invalid!\r\n");
  }
}
