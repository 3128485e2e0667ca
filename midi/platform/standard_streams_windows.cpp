// Windows: the C runtime gives a standard stream that the program started
// without a descriptor number of its own all the same, so that a file opened
// later never gets 0, 1 or 2; one that is missing even so is opened on NUL.
#include <fcntl.h>
#include <io.h>

#include "standard_streams.h"

void openMissingStandardStreams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (_get_osfhandle(stream) != -1) continue;  // -2: no console, but the number is taken
    const int held = _open("NUL", stream == 0 ? _O_RDONLY : _O_WRONLY);
    if (held >= 0 && held != stream) {
      _dup2(held, stream);
      _close(held);
    }
  }
}
