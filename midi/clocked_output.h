#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "output_backend.h"
#include "result.h"

// An output with a clock of its own (an audio stream's frames, a sequencer
// queue): it plays each message at its time in that clock, unit x 10 ms after
// the tune's start, and takes messages ahead of their time. The port paces
// the playback by that clock, not by the system's, and asks for what this
// adds only of an output whose timing is OutputTiming::ownClock.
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

  // The playback has handed over everything due within the lead and now
  // waits on the clock: an output that holds its stream back until the tune
  // is ready to fill it starts it now.
  virtual void leadHandedOver() {}

  // Ctrl-Z: the output's clock stops (what is queued waits with it) and the
  // playback's releases go out at once; resume() continues the clock where it
  // stopped, so every later message keeps its exact place after the gap.
  virtual void pause() = 0;
  virtual void resume() = 0;

  // Interrupted (Ctrl-C, SIGTERM, SIGHUP): drop what is queued and not yet
  // played. Every send() after it goes out at once, whatever its unit (the
  // port sends the releases of the sounding notes next).
  virtual void dropQueued() = 0;

  // An output that keeps the ledger of what reached its destination (the
  // messages its server took) may release, after pause() and after
  // dropQueued(), every note that sounds there by that ledger, itself: the
  // port then sends no releases of its own, and releasesGone() tells when
  // they have gone out.
  virtual bool releasesFromLedger() const { return false; }
  // By that ledger, the notes that still sound at the destination (struck,
  // and no release written), one entry per strike: what a server that stood
  // still kept of the tune.
  virtual std::vector<int> notesStillSounding() { return {}; }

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

  // The port alone waits on the output: at the end of the tune, for the
  // releases of Ctrl-Z before the program stops, and for those of Ctrl-C.
  // These are the output's answers, none of which waits.

  // How long those waits may take, the output's own figures.
  struct Budgets {
    // The end of the tune gives up on an output whose moves() stand still
    // this long (a stopped or hung server).
    std::int64_t endStallNanos = 3'000'000'000;
    // The releases of Ctrl-Z and Ctrl-C, and what is left after an
    // interrupted end, are not waited for beyond this much standstill; 0:
    // not waited for at all (an interrupted end drops what is queued).
    std::int64_t releasesStallNanos = 0;
    // The tail after the tune's last unit rings out up to this many units,
    // or until silent().
    std::uint64_t tailUnits = 0;
    // The notes released by Ctrl-C fade for up to this long.
    std::int64_t ringOutNanos = 0;
    // A send that answered midiNotTakenYet is asked again this often, and
    // each of its steps is given up after this long.
    std::int64_t sendPollNanos = 200'000;
    std::int64_t sendStallNanos = 3'000'000'000;
  };
  virtual Budgets budgets() const = 0;

  // send() answers midiNotTakenYet when a destination cannot take the
  // message yet: it has gone to those before it, and the port asks again
  // with continueSend(), which goes on where the send stopped and answers as
  // send() does. `ask`: try again; `giveUp`: the step that holds the message
  // (sendStep()) has waited sendStallNanos, so it fails with the output's
  // own words and the send goes on with the next step; `cut`: a signal ended
  // the wait, the message stays unsent to the rest (the playback is about to
  // end), and the answer is final.
  enum class Continue { ask, giveUp, cut };
  virtual MidiResult continueSend(Continue) { return midiOk; }
  // Changes whenever the send that is asked again moves on to another step
  // (another destination): the stall limit counts from there.
  virtual int sendStep() const { return 0; }

  // The port's waits are woken by the output rather than polling it: the
  // output makes a descriptor readable once its time reaches `outputNanos`
  // (at most 0: at the end of its next cycle), and when its server or
  // destination goes, a descriptor that waitForWake may read empty (an
  // eventfd or a timerfd). Returns it, or -1 for an output that has none
  // (the port then looks every millisecond or two).
  virtual int armWake(std::int64_t /*outputNanos*/) { return -1; }

  // A count that changes while the output's stream or server runs (cycles,
  // blocks, the queue's time), paused or not.
  virtual std::uint64_t moves() = 0;

  // The output has played up to `unit` and what was handed over for it has
  // gone out of the program.
  virtual bool played(std::uint64_t unit) = 0;

  // Nothing sounds any more (the tail has rung out).
  virtual bool silent() { return true; }

  // How much of its own time the output may still hold once it has played
  // (a sound server's buffer): the end waits for it to pass.
  virtual std::int64_t heldNanos() { return 0; }

  // What goes out at once (the releases of Ctrl-Z or Ctrl-C) has gone out of
  // the program, and whatever else must go before the output closes or the
  // program stops.
  virtual bool releasesGone() { return true; }

  // How the waits ended, told before finish() or abandon(): whether the
  // output played up to the tune's end, stood still, or the end was
  // interrupted (a signal, not Ctrl-Z).
  struct Ending {
    bool played = true;
    bool stoodStill = false;
    bool interrupted = false;
  };
  virtual void endsAs(const Ending&) {}

  // After abandon(): midiOk when the releases sent since dropQueued() have
  // gone out of the program, else the failure saying why they could not (a
  // stopped server never took them).
  virtual MidiResult releasesDelivered() { return midiOk; }

  // How many notes the output released at its destinations since pause() or
  // dropQueued(), as the kernel or server took those releases (the notes it
  // knows to sound there, not those the port handed over), or while they
  // have not all gone out, how many notes still sound there; -1: the port's
  // own count of the releases it sent stands. Asked after abandon() too.
  virtual int releasedAtDestination() const { return -1; }
};

// What may still sound at a destination, for a failure's text: "2 notes may
// still sound there: E2, B2", or nothing for no notes.
std::string stillSoundingText(const std::vector<int>& notes);
