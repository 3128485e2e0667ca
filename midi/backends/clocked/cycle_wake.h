#pragma once
// The port's wait on an audio callback's clock, woken by the callback rather
// than polling it (JACK's process callback, the synthesizer's render).
#include <atomic>
#include <cstdint>

#include "playback_services.h"

class CycleWake {
 public:
  CycleWake() : fd_(openWake()) {}
  // Closed with its stream, never while a callback may still wake it.
  ~CycleWake() { closeWake(fd_); }
  CycleWake(const CycleWake&) = delete;
  CycleWake& operator=(const CycleWake&) = delete;

  // The port: wake at the end of the first cycle whose tune time reaches
  // `frame` (0: the end of the next cycle). Returns the descriptor to wait
  // on, or -1 where the platform has none.
  int arm(std::int64_t frame) {
    atFrame_.store(frame, std::memory_order_relaxed);
    // Against cycleEnded's fence: either the callback sees the wait armed,
    // or the port's look after arming sees what that cycle did.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return fd_;
  }

  // The callback, at the end of each cycle, with the tune's frames played
  // so far.
  void cycleEnded(std::int64_t played) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (std::int64_t at = atFrame_.load(std::memory_order_relaxed);
        at >= 0 && played >= at && atFrame_.compare_exchange_strong(at, -1, std::memory_order_acq_rel))
      wakeUp(fd_);
  }

  // Whatever the port waits for: the server or a destination has gone.
  void now() { wakeUp(fd_); }

 private:
  int fd_;
  std::atomic<std::int64_t> atFrame_{-1};
};
