#pragma once
#include <cstddef>
#include <string>

#include "result.h"

struct stat;

// A file that appears under its name only when it is complete, and in one
// step: an existing file stays untouched until then, and a failed or
// interrupted run leaves nothing behind. On Linux the file is made unnamed in
// the target's folder (O_TMPFILE), so that not even SIGKILL or a crash can
// leave a fragment, and is given its name only when complete; where the file
// system cannot make unnamed files, and on Windows, it is written under a
// short temporary name beside the target and renamed. A symlink at the name
// is followed by the kernel, with its rules (a nosymfollow mount,
// fs.protected_symlinks): the file it points to is replaced, in its own
// folder. A replaced file keeps its mode, group, ACL and extended attributes
// (and its owner, where the user may set it); a new one gets 0666 less the
// umask. Failures are recorded with failWith, and name the user's file as
// messages show it (control bytes escaped), never a temporary one.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  // Refuses what a shell's redirection would refuse (a folder, a file the
  // user may not write, a link the kernel will not follow) and anything but a
  // regular file at the name; and, saying that it cannot be replaced in one
  // step, a file whose replacement could not be put in place or would not
  // keep what its owner set (another user's file in a sticky folder, a folder
  // that takes no new file, a group not the user's, an attribute that cannot
  // be copied). All before any work is done.
  MidiResult create(const std::string& path);
  MidiResult write(const void* data, std::size_t size);
  // Syncs the file to the disk: it is complete, but not yet under its name
  // (an existing file is still as it was). On failure, discards.
  MidiResult complete();
  // Writes the whole content, then completes the file; on failure, discards.
  MidiResult complete(const void* data, std::size_t size);
  // Gives the complete file its name, in one step; on failure, discards.
  MidiResult putInPlace();
  void discard();

  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }
  // The name as messages show it: a control byte in it cannot split a
  // message or reach the terminal.
  const std::string& shownPath() const { return shown_; }

 private:
  MidiResult failure(const char* step, int error) const;
  MidiResult notInOneStep(const std::string& why) const;
  MidiResult createHere();
  MidiResult keepWhatTheOwnerSet(const struct stat& old);
  MidiResult giveName();

  std::string path_;       // as the user gave it
  std::string shown_;      // as messages show it
  std::string folder_;     // where the file goes, the symlinks followed
  std::string name_;       // its name there
  std::string temporary_;  // the temporary name in folder_, while one exists
  int fd_ = -1;
  int folderFd_ = -1;
  bool unnamed_ = false;   // made with O_TMPFILE, no name yet
  bool replaces_ = false;  // a file exists at the name
  bool complete_ = false;  // written and synced, ready to be put in place
};
