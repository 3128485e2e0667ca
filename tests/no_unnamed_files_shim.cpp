// Preloaded into the program (LD_PRELOAD), makes it see a file system that
// cannot make unnamed files, as some network and FUSE ones cannot: every
// open with O_TMPFILE fails with EOPNOTSUPP, as the kernel's does there, so
// that files are written under a short temporary name. Every other open goes
// through unchanged.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// The mode is there only when the flags ask for one.
mode_t modeOf(int flags, std::va_list args) {
  return (flags & O_CREAT) != 0 || unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int refused() {
  errno = EOPNOTSUPP;
  return -1;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  static const Open real = next<Open>("open");
  return unnamed(flags) ? refused() : real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  static const Open real = next<Open>("open64");
  return unnamed(flags) ? refused() : real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  static const OpenAt real = next<OpenAt>("openat");
  return unnamed(flags) ? refused() : real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  static const OpenAt real = next<OpenAt>("openat64");
  return unnamed(flags) ? refused() : real(folder, path, flags, mode);
}

}  // extern "C"
