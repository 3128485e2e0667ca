/*
 * Diverts standard error into an in-memory file from construction until take() or the destructor,
 * and take() returns the captured lines joined into one.
 */
#include "library_lines.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

LibraryLines::LibraryLines() {
  std::fflush(stderr);
  file_ = memfd_create("plinkotone-library-lines", MFD_CLOEXEC);
  if (file_ < 0) return;
  // At 3 or above, the copy cannot land on a closed standard stream's number.
  saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) restore();
}

LibraryLines::~LibraryLines() {
  restore();
  if (file_ >= 0) close(file_);
}

void LibraryLines::restore() {
  if (saved_ < 0) return;
  // Buffered text must reach the file before the descriptor switches back.
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
}

std::string LibraryLines::take() {
  restore();
  std::string text;
  if (file_ < 0) return text;
  char chunk[1024];
  for (off_t at = 0;;) {
    // Writing left the shared file offset at the end, so reads carry their own.
    const ssize_t got = pread(file_, chunk, sizeof chunk, at);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  std::string joined;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // Empty lines are dropped: "a\n\nb\n" gives "a; b".
    if (end > begin) joined += (joined.empty() ? "" : "; ") + text.substr(begin, end - begin);
    begin = end + 1;
  }
  return joined;
}
