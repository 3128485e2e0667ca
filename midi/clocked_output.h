#pragma once
#include <cstdint>

#include "output_backend.h"
#include "result.h"

// An output with a clock of its own (an audio stream's frames, a sequencer
// queue): it plays each message at its time in that clock, unit x 10 ms after
// the tune's start, and takes messages ahead of their time. The port paces
// the playback by that clock, not by the system's, and asks for this part of
// an output only when its timing is OutputTiming::ownClock.
class ClockedOutput : public OutputBackend {
 public:
  OutputTiming timing() const override { return OutputTiming::ownClock; }

  // The output's own time since the tune started, in nanoseconds: what is due
  // before it has been played (for an audio stream, the frames rendered so
  // far, at the stream's real sample rate). 0 until the first message.
  virtual std::int64_t outputNanos() = 0;

  // How far ahead of outputNanos() the playback hands messages over.
  virtual std::int64_t leadNanos() const = 0;

  // False when the output's queue cannot take another message now; the
  // playback then waits a little and asks again (back-pressure), up to the
  // stall limit.
  virtual bool hasRoom() { return true; }

  // Ctrl-Z: the output's clock stops (what is queued waits with it) and the
  // playback's releases go out at once; resume() continues the clock where it
  // stopped, so every later message keeps its exact place after the gap.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Ctrl-Z, after pause() and the releases: the program stops next, and the
  // output's own threads with it. Returns once the releases have gone out of
  // the program (bounded: a stopped server is not waited for).
  virtual void releasesSent() {}

  // Interrupted (Ctrl-C, SIGTERM, SIGHUP): drop what is queued and not yet
  // played. Every send() after it goes out at once, whatever its unit (the
  // port sends the releases of the sounding notes next).
  virtual void dropQueued() = 0;

  // Why the output's clock will never move again (its server has gone), or
  // midiOk: a wait on that clock then ends at once with this failure rather
  // than after the stall limit.
  virtual MidiResult clockFailure() { return midiOk; }

  // An output that sees each message go out at its destination (JACK's
  // process callback) counts itself those that went out more than
  // lateThresholdNanos after their time, and the worst lateness: true, with
  // those, which then stand for the playback's own count. Messages due
  // together beyond what the destination takes at once go out one after
  // another, and are not late.
  virtual bool lateOnOutput(int& /*count*/, std::int64_t& /*worstNanos*/) { return false; }

  // After abandon(): midiOk when the releases sent since dropQueued() have
  // gone out of the program, else the failure saying why they could not (a
  // stopped server never took them).
  virtual MidiResult releasesDelivered() { return midiOk; }
};
