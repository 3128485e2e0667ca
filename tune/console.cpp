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

std::string shown(std::string_view text) {
  std::string result;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      result += escaped;
    } else {
      result += ch;
    }
  }
  return result;
}
