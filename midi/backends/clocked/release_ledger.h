#pragma once
// The ledger of what a frame-timed output's audio thread put where its
// server or synthesizer takes it (a JACK cycle's port buffer, a rendered
// block): the strikes not yet released, per channel and note. Ctrl-Z, Ctrl-C
// and the other interrupting signals release by it, so a release that was
// handed over but never reached the destination is not counted as gone, and
// the count the closing line gives is what the destination got. The audio
// thread alone writes it; the playback thread asks for releases and reads
// the counts. No locks, no allocation, bounded work.
#include <atomic>
#include <cstdint>
#include <vector>

#include "message.h"

class ReleaseLedger {
 public:
  // The playback's: every note that sounds by the ledger is to be released
  // in the audio thread's next cycle. While paused, the tune's own next
  // release of each of those notes is left out.
  void askForReleases() { asked_.fetch_add(1, std::memory_order_release); }
  // The releases asked for have been written, and the cycle after them has
  // ended.
  bool released() const {
    return done_.load(std::memory_order_acquire) == asked_.load(std::memory_order_relaxed);
  }
  // The notes released for the last ask, or while they have not all gone
  // out, how many notes still sound.
  int releasedOrSounding() const {
    return released() ? releasedNotes_.load(std::memory_order_relaxed) : soundingNotes_.load(std::memory_order_relaxed);
  }
  int soundingNotes() const { return soundingNotes_.load(std::memory_order_relaxed); }
  // One entry per strike still sounding: read once the audio thread stood
  // still, or for a failure's text.
  std::vector<int> notesStillSounding() const {
    std::vector<int> notes;
    for (int channel = 0; channel < 16; ++channel)
      for (int note = 0; note < 128; ++note)
        notes.insert(notes.end(), sounding_[channel][note].load(std::memory_order_relaxed), note);
    return notes;
  }

  // The audio thread's, at a cycle's start: takes a new ask. True while
  // releases are to be written in this cycle.
  bool releasing() {
    if (const std::uint32_t asked = asked_.load(std::memory_order_acquire); asked != taken_) {
      taken_ = asked;
      releasing_ = true;
      cursor_ = 0;
      cyclesLeft_ = 0;
      releasedNotes_.store(0, std::memory_order_relaxed);
    }
    return releasing_;
  }

  // Writes a release for every strike not yet released, with `write(message)`
  // false when there is no room: the rest then go in the next cycle.
  template <class Write>
  bool releaseSounding(Write write, bool paused) {
    for (; cursor_ < 16 * 128; ++cursor_) {
      const int channel = cursor_ / 128;
      const int note = cursor_ % 128;
      std::atomic<std::uint8_t>& count = sounding_[channel][note];
      for (std::uint8_t left = count.load(std::memory_order_relaxed); left > 0;
           count.store(--left, std::memory_order_relaxed)) {
        if (!write(releaseOf(channel, note))) return false;
        soundingNotes_.fetch_sub(1, std::memory_order_relaxed);
        releasedNotes_.fetch_add(1, std::memory_order_relaxed);
        if (paused && releasedEarly_[channel][note] < 255) ++releasedEarly_[channel][note];
      }
    }
    releasing_ = false;
    cyclesLeft_ = 2;  // this cycle's end, and the next one's
    return true;
  }

  // Whether `message` is to go out: a release that goes out at once is left
  // out for a note that has not sounded (its strike still waits in the
  // queue), and the tune's own release of a note released at once is left
  // out, once.
  bool wanted(MidiMessage message, bool atOnce) {
    if (!isRelease(message)) return true;
    const int channel = channelOf(message);
    const int note = noteOf(message);
    if (atOnce) return sounding_[channel][note].load(std::memory_order_relaxed) > 0;
    if (releasedEarly_[channel][note] == 0) return true;
    --releasedEarly_[channel][note];
    return false;
  }

  // `message` went out: strikes and releases counted. A release that went
  // out at once makes the tune's own next release of that note go unsent.
  void delivered(MidiMessage message, bool atOnce) {
    std::atomic<std::uint8_t>& sounds = sounding_[channelOf(message)][noteOf(message)];
    const std::uint8_t count = sounds.load(std::memory_order_relaxed);
    if (isStrike(message) && count < 255) {
      sounds.store(count + 1, std::memory_order_relaxed);
      soundingNotes_.fetch_add(1, std::memory_order_relaxed);
    } else if (isRelease(message) && count > 0) {
      sounds.store(count - 1, std::memory_order_relaxed);
      soundingNotes_.fetch_sub(1, std::memory_order_relaxed);
      std::uint8_t& early = releasedEarly_[channelOf(message)][noteOf(message)];
      if (atOnce && early < 255) ++early;
    }
  }

  // At a cycle's end: the releases count as gone once the cycle after the
  // one that wrote the last of them has ended.
  void endCycle() {
    if (cyclesLeft_ > 0 && --cyclesLeft_ == 0) done_.store(taken_, std::memory_order_release);
  }

 private:
  std::atomic<std::uint32_t> asked_{0};
  std::atomic<std::uint32_t> done_{0};
  std::atomic<int> releasedNotes_{0};  // written for the last ask
  std::atomic<int> soundingNotes_{0};  // strikes written and not released
  // The audio thread's.
  std::uint32_t taken_ = 0;  // the ask being served
  bool releasing_ = false;
  int cursor_ = 0;      // channel x 128 + note: where the releases go on in the next cycle
  int cyclesLeft_ = 0;  // cycles until taken_ is published
  std::atomic<std::uint8_t> sounding_[16][128] = {};  // strikes written and not yet released
  std::uint8_t releasedEarly_[16][128] = {};          // released at once: the tune's next release is left out
};
