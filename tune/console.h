#pragma once
#include <cstdio>
#include <string>
#include <string_view>

// Every progress message goes through here. The stream is flushed after each
// message so that it shows before the step that follows it, on a terminal as
// well as in a pipe; the bytes are the same either way.
extern std::FILE* consoleOut;  // stdout unless a test points it elsewhere

#if defined(__GNUC__)
#define PLINKOTONE_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define PLINKOTONE_PRINTF_LIKE
#endif

void say(const char* format, ...) PLINKOTONE_PRINTF_LIKE;

// Whether standard error writes on the terminal that standard output writes
// on (main sets it). Then a line on standard error that follows standard
// output's text without a line feed (the usage text ends in ")") starts on a
// line of its own; standard output's bytes stay as they are.
extern bool errorsShareOutputsTerminal;

// One line on standard error, prefixed with the program's name.
void complain(const char* format, ...) PLINKOTONE_PRINTF_LIKE;

// One line on standard error as it is, for a listing the user asked for.
void explain(const char* format, ...) PLINKOTONE_PRINTF_LIKE;

// Text from outside as a message can show it: control bytes as \xNN, so
// that it stays on its line and cannot drive the terminal. Quoted text (a
// note string) has its quotes and backslashes shown so too, to read back
// unambiguously; a file name, not quoted, keeps them (a Windows path's
// backslashes read as they are written).
std::string shown(std::string_view text);
std::string shownName(std::string_view name);
