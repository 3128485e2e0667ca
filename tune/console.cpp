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

std::string escaped(std::string_view text, bool quoted) {
  std::string result;
  for (const char ch : text) {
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
