#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define fsync _commit
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "error_text.h"

namespace {

#ifdef _WIN32
constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
#else
constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
#endif

MidiResult systemFailure(const char* step, const std::string& path, int error) {
  return failWith(midiError, std::string("Cannot ") + step + " " + path + " - " + std::strerror(error));
}

}  // namespace

MidiResult AtomicFile::create(const std::string& path) {
  discard();
  path_ = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return systemFailure("write", path, EISDIR);
  // O_EXCL: never write through a file or link that someone else put there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = path;
    temporary_.append(".tmp").append(std::to_string(::getpid()));
    if (attempt > 0) temporary_.append("-").append(std::to_string(attempt));
    fd_ = ::open(temporary_.c_str(), createFlags, 0666);
    if (fd_ >= 0) return midiOk;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temporary_.clear();
  return systemFailure("create", path, error);
}

MidiResult AtomicFile::write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const auto written = ::write(fd_, bytes, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return systemFailure("write", temporary_, written < 0 ? errno : EIO);
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return midiOk;
}

MidiResult AtomicFile::commit() {
  if (fd_ < 0) return failWith(midiError, "Cannot complete " + path_ + " - it was never created");
  if (::fsync(fd_) != 0) return systemFailure("write", temporary_, errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return systemFailure("write", temporary_, errno);
  std::error_code ec;
  std::filesystem::rename(temporary_, path_, ec);
  if (ec) {
    const std::string what = "Cannot rename " + temporary_ + " to " + path_ + " - " + ec.message();
    discard();
    return failWith(midiError, what);
  }
  temporary_.clear();
  return midiOk;
}

MidiResult AtomicFile::complete(const void* data, std::size_t size) {
  const MidiResult written = write(data, size);
  if (written != midiOk) {
    discard();
    return written;
  }
  return commit();
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  temporary_.clear();
}
