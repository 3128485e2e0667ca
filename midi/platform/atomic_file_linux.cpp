// Linux: the atomic file is made unnamed in the target's folder (O_TMPFILE)
// and linked in only when complete, so that nothing of it can outlive the
// program; where the file system cannot make unnamed files, it is written
// under a short temporary name instead. Every step works on the folder's
// descriptor and names in it, so that a long folder path never makes a step
// fail that opening the folder did not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "atomic_file.h"
#include "console.h"
#include "error_text.h"

namespace {

bool unnamedFilesAllowed = true;

// A symlink at the name is followed, as a shell's redirection follows it:
// the file that it points to is the one replaced (or made, when the link
// dangles). The folders on the way are the kernel's business.
int followLinks(std::string& path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(status.st_mode)) return 0;
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= sizeof target) return ENAMETOOLONG;
    const std::string link(target, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    path = link.front() == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
  }
  return ELOOP;
}

// Never longer than a few dozen bytes, whatever the target's name: a name of
// 255 bytes, the most a file system takes, still has a temporary one.
std::string temporaryName(int attempt) {
  std::string name = std::string(".plinkotone-").append(std::to_string(getpid()));
  if (attempt > 0) name.append("-").append(std::to_string(attempt));
  return name + ".tmp";
}

}  // namespace

void allowUnnamedFiles(bool allowed) { unnamedFilesAllowed = allowed; }

MidiResult AtomicFile::create(const std::string& path) {
  discard();
  path_ = path;
  shown_ = shown(path);
  std::string target = path;
  if (const int error = followLinks(target); error != 0) return failure("create", error);
  const std::size_t slash = target.rfind('/');
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  name_ = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name_.empty()) return failure("write", EISDIR);
  folderFd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be written but not listed can still take the file.
  if (folderFd_ < 0 && errno == EACCES) folderFd_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) return failure("create", errno);
  const MidiResult made = createHere();
  if (made != midiOk) discard();
  return made;
}

MidiResult AtomicFile::createHere() {
  struct stat old {};
  replaces_ = fstatat(folderFd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replaces_ && errno != ENOENT) return failure("create", errno);
  if (replaces_) {
    if (S_ISDIR(old.st_mode)) return failure("write", EISDIR);
    // A FIFO, a device or a socket is not replaced by a file.
    if (!S_ISREG(old.st_mode)) return failWith(midiError, "Cannot write " + path_ + " - not a regular file");
    // What a shell's redirection would refuse is refused, although the file
    // itself is never written: a read-only file stays as it is.
    if (faccessat(folderFd_, name_.c_str(), W_OK, AT_EACCESS) != 0) return failure("write", errno);
  }
  // The unnamed file is given its name through /proc.
  unnamed_ = false;
  if (unnamedFilesAllowed && access("/proc/self/fd", X_OK) == 0) {
    fd_ = openat(folderFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return failure("create", errno);
    }
  }
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    const std::string name = temporaryName(attempt);
    // O_EXCL: never write through a file or link that someone else put there.
    fd_ = openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) temporary_ = name;
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) return failure("create", errno);
  if (replaces_) {
    // The owner and group where the user may set them (root may set both;
    // anyone, a group of their own), then the mode, which a change of owner
    // would have cleared of its set-id bits.
    if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
      const int groupKept = fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
      static_cast<void>(groupKept);  // else the file has the user's own group
    }
    if (fchmod(fd_, old.st_mode & 07777) != 0) return failure("create", errno);
  }
  return midiOk;
}

MidiResult AtomicFile::commit() {
  if (fd_ < 0) return failWith(midiError, "Cannot complete " + shown_ + " - it was never created");
  if (fsync(fd_) != 0) {
    const MidiResult failed = failure("write", errno);
    discard();
    return failed;
  }
  // A named file is closed now, so that a failing close (a network file
  // system writing back) still discards it; an unnamed one needs its
  // descriptor to be linked.
  if (!unnamed_) {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) {
      const MidiResult failed = failure("write", errno);
      discard();
      return failed;
    }
  }
  finishingStep(FinishingStep::fileComplete);
  // The interrupting signals are blocked while the run lasts, so one that
  // comes after this look finds the file in place: too late to discard it.
  if (interruptionSoFar() != 0) {
    discard();
    return midiInterrupted;
  }
  const MidiResult placed = putInPlace();
  if (placed != midiOk) {
    discard();
    return placed;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  fsync(folderFd_);  // the new name, on the disk; at worst the old file stays after a power cut
  discard();
  finishingStep(FinishingStep::fileInPlace);
  return midiOk;
}

MidiResult AtomicFile::putInPlace() {
  if (unnamed_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const auto link = [&](const std::string& name) {
      return linkat(AT_FDCWD, self.c_str(), folderFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    };
    // A new file is linked in under its own name in one step; one that
    // someone made meanwhile is replaced like any other.
    if (!replaces_) {
      const int error = link(name_);
      if (error == 0) return midiOk;
      if (error != EEXIST) return failure("write", error);
    }
    // Only a rename replaces an existing file in one step, and it takes a
    // name: the unnamed file gets a short temporary one first.
    for (int attempt = 0; temporary_.empty(); ++attempt) {
      const std::string name = temporaryName(attempt);
      const int error = link(name);
      if (error == 0) temporary_ = name;
      if (error != 0 && (error != EEXIST || attempt == 99)) return failure("write", error);
    }
    unnamed_ = false;
  }
  if (renameat(folderFd_, temporary_.c_str(), folderFd_, name_.c_str()) != 0) return failure("replace", errno);
  temporary_.clear();
  return midiOk;
}

void AtomicFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty() && folderFd_ >= 0) unlinkat(folderFd_, temporary_.c_str(), 0);
  temporary_.clear();
  if (folderFd_ >= 0) close(folderFd_);
  folderFd_ = -1;
  unnamed_ = false;
  replaces_ = false;
}
