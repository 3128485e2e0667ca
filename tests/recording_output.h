#pragma once
// A MIDI output for tests and benchmarks that keeps every message it is sent
// with its playback time, and can be told to fail or to be interrupted.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error_text.h"
#include "clocked_output.h"
#include "playback_services.h"
#include "output_backend.h"
#include "output_port.h"

struct RecordedMessage {
  std::uint32_t message;
  std::uint64_t unit;      // playback time the port gave, in delay units
  std::int64_t sentNanos;  // clock time when it arrived
};

struct Recording {
  std::vector<RecordedMessage> messages;
  bool finished = false;
  bool abandoned = false;
};

class RecordingOutput final : public OutputBackend {
 public:
  RecordingOutput(Recording& into, bool realTime) : into_(into), realTime_(realTime) {}

  // Called before each message is kept, with its index; a non-zero result
  // fails that send.
  std::function<MidiResult(std::size_t)> beforeSend;
  MidiResult finishResult = midiOk;

  OutputTiming timing() const override { return realTime_ ? OutputTiming::systemClock : OutputTiming::virtualTime; }
  std::string name() const override { return "recording output"; }
  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    const std::int64_t now = clockNanos();
    const MidiResult result = beforeSend ? beforeSend(into_.messages.size()) : midiOk;
    into_.messages.push_back({message, unit, now});
    return result;
  }
  MidiResult finish(std::uint64_t) override {
    into_.finished = true;
    return finishResult;
  }
  void abandon() override { into_.abandoned = true; }

 private:
  Recording& into_;
  bool realTime_;
};

// An output with a clock of its own that the test drives: every reading of
// the clock moves it on by what `tick` gives (one step unless told), as if
// the stream had played that much while the playback looked away, so the
// playback's waits take next to no wall time. It starts at the first message,
// stands still while paused, and logs what the port asks of it.
struct OwnClockLog {
  struct Sent {
    std::uint32_t message;
    std::uint64_t unit;
    std::int64_t clock;  // the output's time when it was sent
    int queued;          // messages not yet played, this one included
  };
  std::vector<Sent> sent;
  std::vector<std::string> calls;  // "send", "pause", "resume", "drop", "finish", "abandon"
  std::int64_t clockAtFinish = -1;
  int roomRefused = 0;
};

class OwnClockOutput final : public ClockedOutput {
 public:
  explicit OwnClockOutput(OwnClockLog& log) : log_(log) {}

  std::int64_t step = 5'000'000;
  std::int64_t lead = 0;
  int capacity = 1 << 30;  // messages the queue holds that are not yet played
  // The next reading of the clock from this one; default: one step on.
  std::function<std::int64_t(std::int64_t clock)> tick;
  std::function<void(std::size_t index)> beforeSend;  // with the index of the message
  // Once the message of this index is sent, the clock jumps by jumpBy.
  std::size_t jumpAfter = ~std::size_t{0};
  std::int64_t jumpBy = 0;

  // Once the clock reaches it, the clock fails for good (its server went).
  std::int64_t goneAt = -1;

  // Once the releases are asked for, the server goes (a failure with the
  // same code as a stall's).
  bool goneOnceDropped = false;

  std::string name() const override { return "the test's output"; }
  // The clock moves when it is looked at again with nothing sent in between
  // (the playback is waiting for it); the stream runs while its clock does.
  // Its failure is judged on the clock before the look moves it.
  Look look() override {
    Look look;
    const bool gone = (goneAt >= 0 && clock_ >= goneAt) || (goneOnceDropped && dropped_ != 0);
    if (gone) look.failure = failWith(midiError, "the test's server has gone");
    if (lastWasRead_ && started_ && !paused_) clock_ = tick ? tick(clock_) : clock_ + step;
    lastWasRead_ = true;
    look.nanos = clock_;
    look.moves = static_cast<std::uint64_t>(clock_);
    look.room = queued() < capacity;
    if (!look.room) ++log_.roomRefused;
    return look;
  }
  void pause() override {
    paused_ = true;
    log_.calls.push_back("pause");
  }
  void resume() override {
    paused_ = false;
    log_.calls.push_back("resume");
  }
  Terms terms() const override {
    Terms terms;
    terms.leadNanos = lead;
    terms.releasesByLedger = keepsLedger;
    terms.releasesStallNanos = 50'000'000;
    return terms;
  }
  // Played and silent at once; the releases, asked for once those of a
  // pause are sent, go out at once.
  bool reached(Stage stage, std::uint64_t) override {
    if (stage != Stage::releasesOut) return true;
    if (paused_ && !releasesLogged_) log_.calls.push_back("sent");
    releasesLogged_ = paused_;
    return true;
  }
  void dropQueued() override {
    dropped_ = log_.sent.size();
    log_.calls.push_back("drop");
  }
  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    if (beforeSend) beforeSend(log_.sent.size());
    started_ = true;
    lastWasRead_ = false;
    log_.sent.push_back({message, unit, clock_, 0});
    log_.sent.back().queued = queued();
    log_.calls.push_back("send");
    if (log_.sent.size() == jumpAfter + 1) clock_ += jumpBy;
    return midiOk;
  }
  std::function<void()> duringFinish;  // while the tail rings out
  MidiResult finish(std::uint64_t) override {
    log_.clockAtFinish = clock_;
    log_.calls.push_back("finish");
    if (duringFinish) duringFinish();
    return midiOk;
  }
  void abandon() override { log_.calls.push_back("abandon"); }

  // Keeps a ledger of what its destination took: every message due up to
  // the clock, unless dropped before.
  bool keepsLedger = false;
  Account account() override {
    Account account;
    account.stillSounding = stillSounding();
    return account;
  }

 private:
  std::vector<int> stillSounding() const {
    std::vector<int> sounding;
    for (std::size_t k = 0; k < log_.sent.size(); ++k) {
      const OwnClockLog::Sent& s = log_.sent[k];
      if ((k >= dropped_ && dropped_ != 0) || static_cast<std::int64_t>(s.unit) * 10'000'000 > clock_) continue;
      if ((s.message & 0xF0) != 0x90) continue;
      const int note = static_cast<int>(s.message >> 8 & 0x7F);
      if ((s.message >> 16 & 0x7F) != 0) {
        sounding.push_back(note);
      } else if (const auto it = std::find(sounding.begin(), sounding.end(), note); it != sounding.end()) {
        sounding.erase(it);
      }
    }
    return sounding;
  }

  // Messages sent before a drop, or due at or before the clock, have played.
  int queued() const {
    int count = 0;
    for (std::size_t k = dropped_; k < log_.sent.size(); ++k)
      if (static_cast<std::int64_t>(log_.sent[k].unit) * 10'000'000 > clock_) ++count;
    return count;
  }

  OwnClockLog& log_;
  std::int64_t clock_ = 0;
  bool started_ = false;
  bool paused_ = false;
  bool releasesLogged_ = false;
  bool lastWasRead_ = false;
  std::size_t dropped_ = 0;
};
