// What the atomic file does the same way on every platform: writing and the
// messages. Making the file, completing it and putting it in place are in
// platform/atomic_file_*.cpp.
#include "atomic_file.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "console.h"
#include "error_text.h"

MidiResult AtomicFile::failure(const char* step, int error) const {
  return failWith(midiError, std::string("Cannot ") + step + " " + shown_ + " - " + std::strerror(error));
}

MidiResult AtomicFile::write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const auto written = ::write(fd_, bytes, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return failure("write", written < 0 ? errno : EIO);
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return midiOk;
}

MidiResult AtomicFile::complete(const void* data, std::size_t size) {
  if (const MidiResult written = write(data, size); written != midiOk) {
    discard();
    return written;
  }
  return complete();
}
