/*
 * Prints printf-style messages, progress to consoleOut and errors and listings to stderr, each
 * flushed before the call returns. Text from outside is made printable by shown or shownName
 * first.
 */
#include "console.h"

#include <cstdarg>

std::FILE* consoleOut = stdout;

void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(consoleOut, format, args);
  va_end(args);
  std::fflush(consoleOut);
}

void complain(const char* format, ...) {
  std::fputs("plinkotone: ", stderr);
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void explain(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

namespace {

std::string escaped(std::string_view text, bool quoted) {
  std::string result;
  for (const char ch : text) {
    // Without the cast, a UTF-8 byte from 0x80 up would be negative where char is signed, count as
    // below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (quoted && (c == '"' || c == '\\'))) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      result += code;
    } else {
      result += ch;
    }
  }
  return result;
}

}  // namespace

std::string shown(std::string_view text) { return escaped(text, true); }

std::string shownName(std::string_view name) { return escaped(name, false); }
