#pragma once
// What the server's xruns may have cost the receivers. A receiver reads the
// port buffer in place, once a cycle, after the process callback has run; a
// receiver that has not finished its cycle when the next begins (kept off the
// processor, stopped) may read the buffer only after the callback has cleared
// it for that next cycle, and what the callback wrote is lost there without a
// sign to the sender. JACK's server tells every client of such a cycle (an
// xrun), without saying whose it was or which cycle: JACK 2 at the start of
// the cycle after it, and again every few cycles while the client stays
// behind. So the messages written in the cycles about each report, within
// `windowUsecs` before or after it, are the ones that may not have arrived.
//
// Reports that come with the program's own hold-up (its callback ran twice
// in a cycle, or after cycles it did not run) are its own: the callback then
// keeps what it wrote for the receiver (see JackStream::process).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

class XrunExposure {
 public:
  explicit XrunExposure(std::uint64_t windowUsecs = 100'000) : window_(windowUsecs) {}

  // JACK's notification thread: the server reported an xrun, seen at
  // `usecs` (the server's microsecond clock).
  void reported(std::uint64_t usecs) {
    lastReport_.store(usecs, std::memory_order_relaxed);
    reports_.fetch_add(1, std::memory_order_release);
  }

  // The process callback, once a run, at its start `usecs`: whether the run
  // was held up, and how many messages it wrote.
  void run(std::uint64_t usecs, bool heldUp, std::uint32_t written) {
    if (heldUp) {
      heldUpAt_ = usecs;
      everHeldUp_ = true;
    }
    if (const std::uint32_t reports = reports_.load(std::memory_order_acquire); reports != seenReports_) {
      const std::uint32_t fresh = reports - seenReports_;
      seenReports_ = reports;
      const std::uint64_t at = lastReport_.load(std::memory_order_relaxed);
      const bool ours = everHeldUp_ && distance(heldUpAt_, at) <= window_;
      if (!ours) {
        reportsExposing_.fetch_add(fresh, std::memory_order_relaxed);
        exposeUntil_ = std::max(exposeUntil_, at + window_);
        // The cycles written before the report, newest first.
        for (std::size_t k = 0; k < written_.size(); ++k) {
          WrittenCycle& cycle = written_[(next_ + written_.size() - 1 - k) % written_.size()];
          if (cycle.messages == 0 || cycle.usecs + window_ < at) break;
          exposed_.fetch_add(cycle.messages, std::memory_order_relaxed);
          cycle.messages = 0;
        }
      }
    }
    if (written > 0) {
      if (usecs <= exposeUntil_) {
        exposed_.fetch_add(written, std::memory_order_relaxed);
      } else {
        written_[next_] = {usecs, written};
        next_ = (next_ + 1) % written_.size();
      }
      lastWrite_.store(usecs, std::memory_order_release);
    }
    lastRun_.store(usecs, std::memory_order_release);
  }

  // Either side: the messages that may not have arrived, and the reports
  // that exposed them.
  int exposed() const { return static_cast<int>(exposed_.load(std::memory_order_relaxed)); }
  int reportsExposing() const { return static_cast<int>(reportsExposing_.load(std::memory_order_relaxed)); }

  // The playback: a report of the last cycles written would have been seen
  // by now, given `settleUsecs` for it to come.
  bool settled(std::uint64_t settleUsecs) const {
    const std::uint64_t lastWrite = lastWrite_.load(std::memory_order_acquire);
    return lastWrite == 0 || lastRun_.load(std::memory_order_acquire) >= lastWrite + settleUsecs;
  }

 private:
  static std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

  struct WrittenCycle {
    std::uint64_t usecs = 0;
    std::uint32_t messages = 0;  // 0: counted, or none
  };

  const std::uint64_t window_;
  std::atomic<std::uint64_t> lastReport_{0};
  std::atomic<std::uint32_t> reports_{0};
  // The callback's own: the cycles that wrote and are not counted yet.
  std::array<WrittenCycle, 1024> written_{};
  std::size_t next_ = 0;
  std::uint32_t seenReports_ = 0;
  std::uint64_t exposeUntil_ = 0;
  std::uint64_t heldUpAt_ = 0;
  bool everHeldUp_ = false;
  std::atomic<std::uint32_t> exposed_{0};
  std::atomic<std::uint32_t> reportsExposing_{0};
  std::atomic<std::uint64_t> lastWrite_{0};
  std::atomic<std::uint64_t> lastRun_{0};
};
