#pragma once
// A MIDI output for tests and benchmarks that keeps every message it is sent
// with its playback time, and can be told to fail or to be interrupted.
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "interrupt_clock.h"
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

  bool realTime() const override { return realTime_; }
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
