#include "console.h"

#include <cstdarg>

std::FILE* consoleOut = stdout;
bool errorsShareOutputsTerminal = false;

namespace {

// Standard output's last text ended without a line feed: the terminal's
// cursor stands after it.
bool outputLineOpen = false;

void startOwnLine() {
  if (!errorsShareOutputsTerminal || !outputLineOpen) return;
  std::fputc('\n', stderr);
  outputLineOpen = false;
}

}  // namespace

void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) + 1 : 1, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  std::fwrite(text.data(), 1, text.size(), consoleOut);
  std::fflush(consoleOut);
  if (!text.empty()) outputLineOpen = text.back() != '\n';
}

void complain(const char* format, ...) {
  startOwnLine();
  std::fputs("plinkotone: ", stderr);
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void explain(const char* format, ...) {
  startOwnLine();
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

namespace {

// The length of the valid UTF-8 sequence at text[at] (2 to 4 bytes, no
// overlong form, no surrogate, nothing past U+10FFFF), or 0.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

// What could drive a terminal or split a line is shown as \xNN, byte by
// byte: the C0 controls, DEL, the C1 controls (U+0080 to U+009F: a lone
// 0x9B is CSI on some terminals, and so is its UTF-8 form on others) and every
// byte that is not part of valid UTF-8. Other characters are shown as they are.
std::string escaped(std::string_view text, bool quoted) {
  std::string result;
  const auto escape = [&](unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof code, "\\x%02X", c);
    result += code;
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || (quoted && (c == '"' || c == '\\'))) {
        escape(c);
      } else {
        result += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    const std::size_t length = utf8Length(text, at);
    const bool control = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    if (length == 0 || control) {
      for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i) escape(static_cast<unsigned char>(text[at + i]));
      at += length == 0 ? 1 : length;
    } else {
      result.append(text.substr(at, length));
      at += length;
    }
  }
  return result;
}

}  // namespace

std::string shown(std::string_view text) { return escaped(text, true); }

std::string shownName(std::string_view name) { return escaped(name, false); }
