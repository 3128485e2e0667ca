// Preloaded into a JACK server alone (LD_PRELOAD), makes its clock run fast
// or slow against the system's, as a sound card's crystal does:
// PLINKOTONE_CLOCK_PPM=1000 makes CLOCK_MONOTONIC and CLOCK_MONOTONIC_RAW
// read 1000 ppm fast from the moment the server starts, and every sleep and
// poll timeout it asks for 1000 ppm short, so its dummy driver runs
// 1000 ppm more cycles a second. The server's dummy driver paces itself with
// those clocks and usleep (clock_nanosleep underneath); poll and select are
// its sockets' waits.
#include <dlfcn.h>
#include <poll.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

using GetTime = int (*)(clockid_t, timespec*);
using ClockSleep = int (*)(clockid_t, int, const timespec*, timespec*);
using NanoSleep = int (*)(const timespec*, timespec*);
using MicroSleep = int (*)(useconds_t);
using Poll = int (*)(pollfd*, nfds_t, int);
using Select = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Scale {
  double factor = 1.0;  // the server's seconds per real second
  std::int64_t base[2] = {0, 0};  // real readings at the start, CLOCK_MONOTONIC and _RAW
  GetTime getTime = next<GetTime>("clock_gettime");
  ClockSleep clockSleep = next<ClockSleep>("clock_nanosleep");
  NanoSleep nanoSleep = next<NanoSleep>("nanosleep");
  MicroSleep microSleep = next<MicroSleep>("usleep");
  Poll poll = next<Poll>("poll");
  Select select = next<Select>("select");

  Scale() {
    if (const char* ppm = std::getenv("PLINKOTONE_CLOCK_PPM")) factor = 1.0 + std::atof(ppm) / 1e6;
    timespec t{};
    getTime(CLOCK_MONOTONIC, &t);
    base[0] = nanos(t);
    getTime(CLOCK_MONOTONIC_RAW, &t);
    base[1] = nanos(t);
  }

  static std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
  static timespec timespecOf(std::int64_t n) { return {static_cast<time_t>(n / 1000000000), static_cast<long>(n % 1000000000)}; }
  static int index(clockid_t clock) { return clock == CLOCK_MONOTONIC ? 0 : clock == CLOCK_MONOTONIC_RAW ? 1 : -1; }
  std::int64_t real(std::int64_t serverNanos) const { return static_cast<std::int64_t>(serverNanos / factor); }
};

Scale& scale() {
  static Scale s;
  return s;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* t) {
  Scale& s = scale();
  const int result = s.getTime(clock, t);
  const int k = Scale::index(clock);
  if (result != 0 || k < 0) return result;
  *t = Scale::timespecOf(s.base[k] + static_cast<std::int64_t>(static_cast<double>(Scale::nanos(*t) - s.base[k]) * s.factor));
  return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) {
  Scale& s = scale();
  const int k = Scale::index(clock);
  if ((flags & TIMER_ABSTIME) == 0) {
    const timespec shorter = Scale::timespecOf(s.real(Scale::nanos(*request)));
    return s.clockSleep(clock, flags, &shorter, remain);
  }
  if (k < 0) return s.clockSleep(clock, flags, request, remain);
  const timespec until = Scale::timespecOf(s.base[k] + s.real(Scale::nanos(*request) - s.base[k]));
  return s.clockSleep(clock, flags, &until, remain);
}

int nanosleep(const timespec* request, timespec* remain) {
  const timespec shorter = Scale::timespecOf(scale().real(Scale::nanos(*request)));
  return scale().nanoSleep(&shorter, remain);
}

int usleep(useconds_t micros) {
  return scale().microSleep(static_cast<useconds_t>(scale().real(static_cast<std::int64_t>(micros) * 1000) / 1000));
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  if (timeout > 0) timeout = static_cast<int>(scale().real(static_cast<std::int64_t>(timeout) * 1000000) / 1000000);
  return scale().poll(fds, count, timeout);
}

int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout) {
  if (timeout != nullptr) {
    const std::int64_t micros = scale().real((static_cast<std::int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec) * 1000) / 1000;
    timeout->tv_sec = static_cast<time_t>(micros / 1000000);
    timeout->tv_usec = static_cast<suseconds_t>(micros % 1000000);
  }
  return scale().select(count, readable, writable, failed, timeout);
}

}  // extern "C"
