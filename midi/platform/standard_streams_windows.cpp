// Windows. No stream to open: the C runtime gives each standard stream its
// descriptor number at start even when the program has no handle for it (a
// program started without a console: its handle reads -2), so a file opened
// later never gets 0, 1 or 2.
#include <windows.h>

#include "standard_streams.h"

void openMissingStandardStreams() {}

// A process has at most one console: both handles on it share its screen.
bool outputAndErrorShareATerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
