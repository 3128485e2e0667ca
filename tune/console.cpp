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
