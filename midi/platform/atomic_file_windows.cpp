// Windows: the atomic file is written under a short temporary name beside
// the target and moved over it when complete (MoveFileEx, replacing).
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "atomic_file.h"
#include "console.h"
#include "error_text.h"

MidiResult AtomicFile::create(const std::string& path) {
  discard();
  path_ = path;
  shown_ = shownName(path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return failure("write", EISDIR);
  // A read-only file is refused, as the system would refuse to replace it.
  replaces_ = std::filesystem::exists(path, ec);
  if (replaces_ && _access(path.c_str(), 2) != 0) return failure("write", errno);
  // The temporary name is short whatever the target's, so that a target of
  // the longest name a file system takes still has one.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(".plinkotone-").append(std::to_string(_getpid()));
    if (attempt > 0) name.append("-").append(std::to_string(attempt));
    temporary_ = (folder / (name + ".tmp")).string();
    fd_ = _open(temporary_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd_ >= 0) return midiOk;
    if (errno != EEXIST) break;
  }
  const MidiResult failed = failure("create", errno);
  temporary_.clear();
  return failed;
}

MidiResult AtomicFile::complete() {
  if (fd_ < 0) return failWith(midiError, "Cannot complete " + shown_ + " - it was never created");
  if (_commit(fd_) != 0) {
    const MidiResult failed = failure("write", errno);
    discard();
    return failed;
  }
  const int closed = _close(fd_);
  fd_ = -1;
  if (closed != 0) {
    const MidiResult failed = failure("write", errno);
    discard();
    return failed;
  }
  complete_ = true;
  return midiOk;
}

MidiResult AtomicFile::putInPlace() {
  if (!complete_) return failWith(midiError, "Cannot complete " + shown_ + " - it was never completed");
  const MidiResult placed = giveName();
  if (placed != midiOk) {
    discard();
    return placed;
  }
  complete_ = false;
  return midiOk;
}

MidiResult AtomicFile::giveName() {
  std::error_code ec;
  std::filesystem::rename(temporary_, path_, ec);  // MoveFileExW with MOVEFILE_REPLACE_EXISTING
  if (ec) return failWith(midiError, "Cannot replace " + shown_ + " - " + ec.message());
  temporary_.clear();
  return midiOk;
}

MidiResult AtomicFile::createHere() { return midiOk; }

void AtomicFile::discard() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) _unlink(temporary_.c_str());
  temporary_.clear();
  replaces_ = false;
  complete_ = false;
}
