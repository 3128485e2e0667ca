#pragma once
#include <cstddef>
#include <string>

#include "result.h"

// A file that appears under its name only when it is complete: it is written
// under a temporary name beside the target and renamed at the end, so a
// failed or interrupted run leaves an existing file untouched and no
// half-written file behind. Failures are recorded with failWith.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  MidiResult create(const std::string& path);
  MidiResult write(const void* data, std::size_t size);
  MidiResult commit();
  void discard();

  // Writes the whole content, then commits; on failure, discards.
  MidiResult complete(const void* data, std::size_t size);

  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};
