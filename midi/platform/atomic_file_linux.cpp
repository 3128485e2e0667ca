// Linux: the atomic file is made unnamed in the target's folder (O_TMPFILE)
// and linked in only when complete, so that nothing of it can outlive the
// program; where the file system cannot make unnamed files, it is written
// under a short temporary name instead. Every step works on the folder's
// descriptor and names in it, so that a long folder path never makes a step
// fail that opening the folder did not. Whatever can be known before the
// work is decided in create: the run is refused then, with the reason, or
// its file can be put in place.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "console.h"
#include "error_text.h"

namespace {

bool procAvailable() { return access("/proc/self/fd", X_OK) == 0; }

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

void split(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder and name of the file that a shell's redirection to `path` would
// write: the kernel follows a symlink at the name (open with O_PATH), so its
// rules apply as they would to the shell (a nosymfollow mount,
// fs.protected_symlinks in a sticky folder, the folders' permissions), and
// its own path for what it opened gives the folder and name. A link whose
// file does not exist yet (which the shell would make) is read for the name
// to make, once the kernel has let it be followed; so is any link where
// /proc is missing. 0 or the kernel's reason.
constexpr int deletedTarget = -1;

int resolveTarget(const std::string& path, std::string& folder, std::string& name) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    split(current, folder, name);
    if (name.empty()) return EISDIR;
    const Descriptor at(open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.fd < 0) return errno == ENOENT ? 0 : errno;  // a new file: its folder's own open says the rest
    struct stat status {};
    if (fstat(at.fd, &status) != 0) return errno;
    if (!S_ISLNK(status.st_mode)) return 0;
    const Descriptor followed(open(current.c_str(), O_PATH | O_CLOEXEC));
    if (followed.fd < 0 && errno != ENOENT) return errno;
    if (followed.fd >= 0 && procAvailable()) {
      if (fstat(followed.fd, &status) != 0) return errno;
      if (S_ISDIR(status.st_mode)) return EISDIR;
      char opened[PATH_MAX];
      const std::string self = "/proc/self/fd/" + std::to_string(followed.fd);
      const ssize_t length = readlink(self.c_str(), opened, sizeof opened);
      // A path the kernel can give (not one over PATH_MAX, not a socket's
      // "socket:[N]") that still names the file opened; else the link is
      // read, relative to its folder, as below.
      if (length > 0 && static_cast<std::size_t>(length) < sizeof opened && opened[0] == '/') {
        const std::string where(opened, static_cast<std::size_t>(length));
        split(where, folder, name);
        struct stat there {};
        if (fstatat(AT_FDCWD, where.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == status.st_dev &&
            there.st_ino == status.st_ino)
          return 0;
        // A file with no name any more (a link through /proc to a deleted
        // file): a shell would write into it, a replacement cannot reach it.
        if (status.st_nlink == 0) return deletedTarget;
      }
      split(current, folder, name);
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(at.fd, "", target, sizeof target);
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= sizeof target) return ENAMETOOLONG;
    const std::string link(target, static_cast<std::size_t>(length));
    current = link.front() == '/' || folder == "." ? link : folder + "/" + link;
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

// The temporaries that earlier runs of the user's left in the folder when
// they were killed (SIGKILL, a crash, a power cut) between naming their file
// and putting it in place: a name .plinkotone-PID[-N].tmp, a regular file of
// the user's, and no process PID on this machine. A live process's, or one
// of another machine sharing the folder whose PID is in use here, stays.
void removeLeftTemporaries(int folderFd) {
  const int listed = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;  // a folder that cannot be listed keeps them
  DIR* folder = fdopendir(listed);
  if (folder == nullptr) {
    close(listed);
    return;
  }
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    constexpr char prefix[] = ".plinkotone-";
    if (name.rfind(prefix, 0) != 0 || name.size() < sizeof prefix + 4 || name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + sizeof prefix - 1, &end, 10);
    if (pid <= 0 || pid == getpid() || (*end != '-' && *end != '.')) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat status {};
    if (fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid())
      continue;
    unlinkat(folderFd, name.c_str(), 0);
  }
  closedir(folder);
}

// CAP_FOWNER (root's, as a rule): the right to replace another user's file
// in a sticky folder.
bool mayReplaceOthersFiles() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> 3 & 1) != 0;
  return geteuid() == 0;
}

std::string groupName(gid_t group) {
  if (const struct group* known = getgrgid(group); known != nullptr) return known->gr_name;
  return std::to_string(group);
}

// The names of a file's extended attributes (the ACL among them), through a
// path; empty where the file system keeps none.
int attributeNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    std::vector<char> list(static_cast<std::size_t>(size));
    const ssize_t got = listxattr(path.c_str(), list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // one was added meanwhile
    if (got < 0) return errno;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += std::strlen(list.data() + at) + 1)
      names.emplace_back(list.data() + at);
    return 0;
  }
}

int attributeValue(const std::string& path, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return errno;
    value.resize(static_cast<std::size_t>(got));
    return 0;
  }
}

constexpr char accessAcl[] = "system.posix_acl_access";

int sysctlValue(const char* path) {
  std::ifstream file(path);
  int value = 0;
  return file >> value ? value : 0;
}

// What the kernel refuses to an open with O_CREAT of an existing file, as a
// shell's > makes it, under fs.protected_regular: in a sticky folder that is
// world-writable (or, at 2, group-writable), a regular file that is neither
// the folder owner's nor the user's. Root included: it is no permission.
bool protectedRegularRefuses(const struct stat& file, const struct stat& folder) {
  if ((folder.st_mode & S_ISVTX) == 0 || file.st_uid == folder.st_uid || file.st_uid == geteuid()) return false;
  const int level = sysctlValue("/proc/sys/fs/protected_regular");
  if (level >= 1 && (folder.st_mode & S_IWOTH) != 0) return true;
  return level >= 2 && (folder.st_mode & S_IWGRP) != 0;
}

// The flags that decide what a rename may do: append-only and immutable, and
// whether the name is where something is mounted; without opening the file.
struct Attributes {
  bool appendOnly = false;
  bool immutable = false;
  bool mountRoot = false;
  std::uint64_t mount = 0;
};

int attributesOf(int folderFd, const char* name, Attributes& found) {
  struct statx status {};
  const int flags = (*name == '\0' ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW;
  if (statx(folderFd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &status) != 0) return errno;
  found.appendOnly = (status.stx_attributes & STATX_ATTR_APPEND) != 0;
  found.immutable = (status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  found.mountRoot = (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  found.mount = (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0;
  return 0;
}

}  // namespace

MidiResult AtomicFile::create(const std::string& path) {
  discard();
  path_ = path;
  shown_ = shownName(path);
  if (const int error = resolveTarget(path, folder_, name_); error == deletedTarget)
    return notInOneStep("the file that it links to has been deleted");
  else if (error != 0)
    return failure(error == EISDIR ? "write" : "create", error);
  // Through its "." so that a link at the folder's name is followed as the
  // kernel follows one in the middle of a path: fs.protected_symlinks guards
  // only a path's last component.
  const std::string here = folder_ + "/.";
  folderFd_ = open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be written but not listed can still take the file.
  if (folderFd_ < 0 && errno == EACCES) folderFd_ = open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) return failure("create", errno);
  removeLeftTemporaries(folderFd_);
  const MidiResult made = createHere();
  if (made != midiOk) discard();
  return made;
}

MidiResult AtomicFile::notInOneStep(const std::string& why) const {
  return failWith(midiError, "Cannot write " + shown_ + " - it cannot be replaced in one step: " + why);
}

MidiResult AtomicFile::createHere() {
  struct stat old {};
  replaces_ = fstatat(folderFd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replaces_ && errno != ENOENT) return failure("create", errno);
  if (replaces_) {
    if (S_ISDIR(old.st_mode)) return failure("write", EISDIR);
    // A FIFO, a device or a socket is not replaced by a file.
    if (!S_ISREG(old.st_mode)) return failWith(midiError, "Cannot write " + shown_ + " - not a regular file");
    // What a shell's redirection would refuse is refused, although the file
    // itself is never written, in the kernel's order: fs.protected_regular,
    // then an immutable or read-only file, then an append-only one.
    struct stat folder {};
    if (fstat(folderFd_, &folder) != 0) return failure("create", errno);
    if (protectedRegularRefuses(old, folder)) return failure("write", EACCES);
    if (faccessat(folderFd_, name_.c_str(), W_OK, AT_EACCESS) != 0) return failure("write", errno);
    Attributes file;
    Attributes here;
    if (const int error = attributesOf(folderFd_, name_.c_str(), file); error != 0) return failure("write", error);
    if (const int error = attributesOf(folderFd_, "", here); error != 0) return failure("write", error);
    if (file.appendOnly) return failure("write", EPERM);
    // What the shell would write into but a rename cannot replace: a file
    // mounted over its name, a name its folder keeps for ever, another
    // user's file in a sticky folder (/tmp).
    if (file.mountRoot || (file.mount != 0 && here.mount != 0 && file.mount != here.mount))
      return notInOneStep(std::string("something is mounted at its name (") + std::strerror(EBUSY) + ")");
    if (here.appendOnly || here.immutable)
      return notInOneStep(std::string("its folder is ") + (here.immutable ? "immutable" : "append-only") + " (" +
                          std::strerror(EPERM) + ")");
    if ((folder.st_mode & S_ISVTX) != 0 && old.st_uid != geteuid() && folder.st_uid != geteuid() &&
        !mayReplaceOthersFiles())
      return notInOneStep("it is another user's file, in a sticky folder where only its owner may replace it");
  }
  // The unnamed file is given its name through /proc.
  unnamed_ = false;
  int error = 0;
  if (procAvailable()) {
    fd_ = openat(folderFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error = errno;
    }
  }
  // A temporary name in an append-only folder could never be removed.
  if (fd_ < 0 && error == 0) {
    Attributes here;
    if (attributesOf(folderFd_, "", here) == 0 && here.appendOnly)
      return failWith(midiError, "Cannot create " + shown_ + " - its folder is append-only, where no temporary name "
                                 "could be removed (" + std::strerror(EPERM) + ")");
  }
  for (int attempt = 0; fd_ < 0 && error == 0 && attempt < 100; ++attempt) {
    const std::string name = temporaryName(attempt);
    // O_EXCL: never write through a file or link that someone else put there.
    fd_ = openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) temporary_ = name;
    if (fd_ < 0 && errno != EEXIST) error = errno;
  }
  if (fd_ < 0) {
    if (error == 0) error = EEXIST;
    if (replaces_ && (error == EACCES || error == EPERM))
      return notInOneStep(std::string("its folder does not let you make a new file there (") + std::strerror(error) +
                          ")");
    return failure("create", error);
  }
  if (!replaces_) return midiOk;
  // Its other names are other links to the old file, which a replacement
  // in one step cannot reach: they keep the old content, and are said.
  if (old.st_nlink > 1)
    complain("%s has %ju other hard link%s, which will keep the old content", shown_.c_str(),
             static_cast<std::uintmax_t>(old.st_nlink - 1), old.st_nlink == 2 ? "" : "s");
  return keepWhatTheOwnerSet(old);
}

// The replaced file's owner and group where the user may set them (root may
// set both; anyone, a group of their own), its extended attributes and ACL,
// then its mode, which a change of owner would have cleared of its set-id
// bits. All before the work: what cannot be kept refuses the run, and the
// old file stays, rather than a file open to others than it was.
MidiResult AtomicFile::keepWhatTheOwnerSet(const struct stat& old) {
  if (fchown(fd_, old.st_uid, old.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0)
    return notInOneStep("its group " + shownName(groupName(old.st_gid)) + " is not one of yours, and a new file would "
                        "get yours");
  // Private while it is prepared, and writable by its owner for the copying.
  if (fchmod(fd_, S_IRUSR | S_IWUSR) != 0) return failure("create", errno);
  const Descriptor oldFile(openat(folderFd_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (oldFile.fd < 0) return failure("write", errno);
  const std::string source =
      procAvailable() ? "/proc/self/fd/" + std::to_string(oldFile.fd) : folder_ + "/" + name_;
  std::vector<std::string> names;
  if (const int error = attributeNames(source, names); error != 0) return failure("write", error);
  bool hasAcl = false;
  std::vector<char> value;
  std::vector<char> present;
  for (const std::string& name : names) {
    const bool isAcl = name == accessAcl;
    hasAcl = hasAcl || isAcl;
    const std::string what = isAcl ? "its ACL" : "its extended attribute " + shownName(name);
    if (const int error = attributeValue(source, name, value); error == ENODATA) {
      continue;  // removed meanwhile
    } else if (error != 0) {
      return notInOneStep(what + " cannot be read (" + std::strerror(error) + ")");
    }
    // One that the new file has already (a label its folder gives) is left.
    const ssize_t size = fgetxattr(fd_, name.c_str(), nullptr, 0);
    if (size == static_cast<ssize_t>(value.size())) {
      present.resize(value.size());
      if (fgetxattr(fd_, name.c_str(), present.data(), present.size()) == size && present == value) continue;
    }
    if (fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) != 0)
      return notInOneStep(what + " cannot be copied (" + std::strerror(errno) + ")");
  }
  // What the new file was given earlier (at the start) and the old one no
  // longer has: taken off again. Labels that the system gives (security.*)
  // stay its business.
  std::vector<std::string> given;
  if (const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      procAvailable() && attributeNames(self, given) == 0) {
    for (const std::string& name : given) {
      const bool ours = name.rfind("user.", 0) == 0 || name.rfind("trusted.", 0) == 0;
      if (ours && std::find(names.begin(), names.end(), name) == names.end() && fremovexattr(fd_, name.c_str()) != 0 &&
          errno != ENODATA)
        return notInOneStep("its extended attribute " + shownName(name) + " cannot be removed (" +
                            std::strerror(errno) + ")");
    }
  }
  // An ACL that the folder's default gave the new file, where the old had none.
  if (!hasAcl && fremovexattr(fd_, accessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return notInOneStep(std::string("an ACL that its folder gives new files cannot be removed (") +
                        std::strerror(errno) + ")");
  if (fchmod(fd_, old.st_mode & 07777) != 0) return failure("create", errno);
  return midiOk;
}

MidiResult AtomicFile::complete() {
  if (fd_ < 0) return failWith(midiError, "Cannot complete " + shown_ + " - it was never created");
  if (fsync(fd_) != 0) {
    const MidiResult failed = failure("write", errno);
    discard();
    return failed;
  }
  // The descriptor stays open: what the owner set is copied again just
  // before the replacement.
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
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  fsync(folderFd_);  // the new name, on the disk; at worst the old file stays after a power cut
  discard();
  return midiOk;
}

MidiResult AtomicFile::giveName() {
  // The mode, group, ACL and attributes as the owner left them during the
  // work (a chmod, a chgrp), read again now; one that cannot be kept any
  // more refuses the replacement.
  if (replaces_) {
    struct stat old {};
    if (fstatat(folderFd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      if (const MidiResult kept = keepWhatTheOwnerSet(old); kept != midiOk) return kept;
    } else if (errno != ENOENT) {
      return failure("write", errno);
    }
  }
  // A named file is closed before its rename, so that a failing close (a
  // network file system writing back) still discards it; an unnamed one
  // needs its descriptor to be linked.
  if (!unnamed_) {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return failure("write", errno);
  }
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
  complete_ = false;
}
