// Windows: nothing to do. The C runtime gives each standard stream its
// descriptor number at start even when the program has no handle for it (a
// program started without a console: its handle reads -2), so a file opened
// later never gets 0, 1 or 2.
#include "standard_streams.h"

void openMissingStandardStreams() {}
