// Linux: a closed standard stream is opened on /dev/null. The lowest free
// descriptor is the one an open returns, so going up from 0 fills each gap
// in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "standard_streams.h"

void openMissingStandardStreams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
    // Without /dev/null (a bare chroot), a descriptor that can be neither
    // read nor written still keeps the number from the program's files.
    if (held < 0) held = open("/", O_PATH | O_DIRECTORY);
    if (held >= 0 && held != stream) {
      dup2(held, stream);
      close(held);
    }
  }
}

bool outputAndErrorShareATerminal() {
  struct stat out{};
  struct stat err{};
  return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &out) == 0 &&
         fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}
