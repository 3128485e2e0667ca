#pragma once
// What the outputs timed in an audio stream's frames (JACK MIDI, the built-in
// synthesizer) share: the queue that hands messages from the playback thread
// to the audio thread, the tune's flow (playing, paused, dropped), units to
// frames, and the parts of a stuck stream that are left to the program's end.
// The audio thread never waits for the playback, and the playback never waits
// here: the port asks the questions (has it gone out, does it move) and does
// the waiting.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "result.h"

// A message and the frame it is due at (unused for those sent at once).
struct FramedMessage {
  std::uint64_t frame;
  std::uint32_t message;
};

// Single producer (the playback thread), single consumer (the audio thread),
// no locks. The consumer publishes at the end of each cycle what it has
// taken, two cycles late: a message counts as gone out of the program once
// the cycle that took it has ended and another has run after it.
class MessageRing {
 public:
  explicit MessageRing(std::size_t capacity) : entries_(capacity) {}

  // The producer's.
  bool push(const FramedMessage& entry) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == entries_.size()) return false;
    entries_[tail % entries_.size()] = entry;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool full() const {
    return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) == entries_.size();
  }
  // Everything pushed has gone out.
  bool gone() const { return published_.load(std::memory_order_acquire) == tail_.load(std::memory_order_relaxed); }

  // The consumer's.
  const FramedMessage* front() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    return head == tail_.load(std::memory_order_acquire) ? nullptr : &entries_[head % entries_.size()];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  void popAll() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }
  void endCycle() {
    published_.store(takenBefore_[0], std::memory_order_release);
    takenBefore_[0] = takenBefore_[1];
    takenBefore_[1] = head_.load(std::memory_order_relaxed);
  }

  // Either side: nothing waits in it.
  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

 private:
  std::vector<FramedMessage> entries_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::size_t takenBefore_[2] = {0, 0};  // the consumer's: taken by the end of the last two cycles
  std::atomic<std::size_t> published_{0};
};

// A delay unit is 10 ms: its frames at `rate`, to the nearest frame.
constexpr std::uint64_t framesOfUnits(std::uint64_t units, std::uint64_t rate) { return (units * rate + 50) / 100; }

constexpr std::int64_t nanosOfFrames(std::uint64_t frames, std::uint64_t rate) {
  return static_cast<std::int64_t>(frames * 1'000'000'000 / rate);
}
// The whole frames in `nanos` at `rate`.
constexpr std::int64_t framesOfNanos(std::int64_t nanos, std::uint64_t rate) {
  return nanos * static_cast<std::int64_t>(rate) / 1'000'000'000;
}
// The first frame at or after `nanos` at `rate`: the one nanosOfFrames
// reaches `nanos` at.
constexpr std::int64_t framesReachingNanos(std::int64_t nanos, std::uint64_t rate) {
  return nanos <= 0 ? 0 : (nanos * static_cast<std::int64_t>(rate) + 999'999'999) / 1'000'000'000;
}

// The frames an audio callback has run through, on a count of its own that
// starts at 0. The server's frame counter moves on by each cycle's frames,
// and by more across cycles it skipped (a loaded machine, a stopped
// program), which the system's time between the cycles confirms; any other
// step is the server's clock jumping (PipeWire can change its driver or
// reset its clock while a stream runs), and counts as the one cycle before
// it, so that the tune keeps its timing from where it was.
class CycleClock {
 public:
  // At each cycle's start: the server's frame time of the cycle, its system
  // time in microseconds (0: unknown) and its length; the cycle's first
  // frame on this count.
  std::uint64_t cycle(std::uint32_t serverFrame, std::uint64_t usecs, std::uint32_t frames, std::uint64_t rate) {
    afterSkipped_ = false;
    if (seen_) {
      std::int64_t step = lastFrames_;
      const auto framesOn = static_cast<std::int64_t>(static_cast<std::int32_t>(serverFrame - lastServer_));
      if (framesOn != step) {
        const bool timed = usecs != 0 && lastUsecs_ != 0 && usecs > lastUsecs_;
        const auto byTime = timed ? static_cast<std::int64_t>((usecs - lastUsecs_) * rate / 1'000'000) : 0;
        // Skipped cycles: the frames agree with the time passed to within a
        // cycle and 2 ms of wake-up jitter.
        const std::int64_t slack = step + static_cast<std::int64_t>(rate / 500);
        if (timed && framesOn > step && framesOn - byTime <= slack && byTime - framesOn <= slack) {
          step = framesOn;
          afterSkipped_ = true;
        } else {
          ++jumps_;
        }
      }
      start_ += static_cast<std::uint64_t>(step);
    }
    seen_ = true;
    lastServer_ = serverFrame;
    lastUsecs_ = usecs;
    lastFrames_ = frames;
    return start_;
  }
  // How often the server's clock jumped.
  std::uint64_t jumps() const { return jumps_; }
  // The cycle just counted came after cycles that the callback did not run
  // (the program was held up: stopped, or kept off the processor).
  bool afterSkipped() const { return afterSkipped_; }
  // True when the server runs the callback again in the cycle that it ran
  // last, with the same frame time and start time: a client held up (stopped
  // and continued) can be woken twice in one cycle. That cycle has been
  // counted already.
  bool repeats(std::uint32_t serverFrame, std::uint64_t usecs) const {
    return seen_ && usecs != 0 && serverFrame == lastServer_ && usecs == lastUsecs_;
  }

 private:
  bool seen_ = false;
  std::uint32_t lastServer_ = 0;
  std::uint64_t lastUsecs_ = 0;
  std::int64_t lastFrames_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t jumps_ = 0;
  bool afterSkipped_ = false;
};

// The tune's flow, set by the playback thread and read by the audio thread:
// Ctrl-Z pauses it (the tune's clock stands still, what is sent goes out at
// once), Ctrl-C drops what is queued (from then on everything goes out at
// once).
class TuneFlow {
 public:
  void pause() { state_.store(State::paused, std::memory_order_release); }
  void resume() {
    resumed_.store(true, std::memory_order_release);
    state_.store(State::playing, std::memory_order_release);
  }
  void drop() { state_.store(State::dropped, std::memory_order_release); }
  bool paused() const { return state_.load(std::memory_order_acquire) == State::paused; }
  bool dropped() const { return state_.load(std::memory_order_acquire) == State::dropped; }
  bool atOnce() const { return state_.load(std::memory_order_acquire) != State::playing; }
  // The audio thread's: true once after each resume.
  bool takeResumed() { return resumed_.exchange(false, std::memory_order_acq_rel); }

 private:
  enum class State { playing, paused, dropped };
  std::atomic<State> state_{State::playing};
  std::atomic<bool> resumed_{false};
};

// What a frame-timed output's audio thread and playback thread share.
struct FrameCore {
  FrameCore(std::size_t timedCapacity, std::size_t atOnceCapacity) : timed(timedCapacity), atOnce(atOnceCapacity) {}

  MessageRing timed;   // the tune's messages, by frame
  MessageRing atOnce;  // after Ctrl-Z or Ctrl-C: releases, at the next cycle
  TuneFlow flow;
  std::atomic<std::uint64_t> cycles{0};  // cycles run, paused or not: the stream moves

  // The playback's.
  bool hasRoom() const { return flow.atOnce() || !timed.full(); }
  // Everything handed over has gone out; while paused, the tune's own
  // messages wait with its clock, and once dropped they are gone.
  bool handedOverGone() const { return atOnce.gone() && (flow.atOnce() || timed.gone()); }

  // The audio thread's, at the end of each cycle.
  void endCycle() {
    timed.endCycle();
    atOnce.endCycle();
    cycles.fetch_add(1, std::memory_order_release);
  }
};

// A stream that stood still (its server stopped or hung) is left as it is:
// closing it would wait for a server that may never answer, and its audio
// thread may still run on what it was given. What it uses is kept here,
// reachable to the program's end (a leak checker sees it kept, not lost).
void keepToTheEnd(const void* piece);
template <class T, class D>
void keepToTheEnd(std::unique_ptr<T, D> piece) {
  if (piece) keepToTheEnd(static_cast<const void*>(piece.release()));
}
