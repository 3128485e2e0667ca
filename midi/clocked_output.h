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

  // What the output asks of the port, its own figures (a server's period
  // can change some of them, so the port asks as it needs them).
  struct Terms {
    // How far ahead of its time the playback hands a message over.
    std::int64_t leadNanos = 0;
    // The output keeps the ledger of what reached its destination (the
    // messages its server took) and, after pause() and after dropQueued(),
    // releases every note that sounds there by that ledger itself: the port
    // then sends no releases of its own, and waits for Stage::releasesOut.
    bool releasesByLedger = false;
    // The playback gives up on an output whose clock stands still this long
    // (a stopped or hung server), and the end of the tune on one whose moves
    // do.
    std::int64_t stallNanos = 3'000'000'000;
    // The releases of Ctrl-Z and Ctrl-C, and what is left after an
    // interrupted end, are not waited for beyond this much standstill; 0:
    // not waited for at all (an interrupted end drops what is queued).
    std::int64_t releasesStallNanos = 0;
    // The tail after the tune's last unit rings out up to this many units,
    // or until Stage::silent.
    std::uint64_t tailUnits = 0;
    // The notes released by Ctrl-C fade for up to this long.
    std::int64_t ringOutNanos = 0;
    // A send that answered midiNotTakenYet is asked again this often, and
    // each of its steps is given up after this long.
    std::int64_t sendPollNanos = 200'000;
    std::int64_t sendStallNanos = 3'000'000'000;
  };
  virtual Terms terms() const = 0;

  // One look at the output, which changes nothing and never waits.
  struct Look {
    // Its own time since the tune started, in nanoseconds: what is due
    // before it has been played (for an audio stream, the frames rendered
    // so far, at the stream's real sample rate). 0 until the first message.
    std::int64_t nanos = 0;
    // A count that changes while its stream or server runs (cycles, blocks,
    // the queue's time), paused or not.
    std::uint64_t moves = 0;
    // Why its clock will never move again (its server or destination has
    // gone), or midiOk: a wait on that clock then ends at once with this
    // failure rather than after the stall limit.
    MidiResult failure = midiOk;
    // False when its queue cannot take another message now; the playback
    // then waits a little and looks again (back-pressure), up to the stall
    // limit.
    bool room = true;
    // While a send is asked again (continueSend), the step that holds it
    // (another destination, another number): the stall limit counts from
    // each change.
    int sendStep = 0;
  };
  virtual Look look() = 0;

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
  // port sends the releases of the sounding notes next, unless the output
  // releases by its ledger).
  virtual void dropQueued() = 0;

  // send() answers midiNotTakenYet when a destination cannot take the
  // message yet: it has gone to those before it, and the port asks again
  // with continueSend(), which goes on where the send stopped and answers as
  // send() does. `ask`: try again; `giveUp`: the step that holds the message
  // (Look::sendStep) has waited sendStallNanos, so it fails with the output's
  // own words and the send goes on with the next step; `cut`: a signal ended
  // the wait, the message stays unsent to the rest (the playback is about to
  // end), and the answer is final.
  enum class Continue { ask, giveUp, cut };
  virtual MidiResult continueSend(Continue) { return midiOk; }

  // The port's waits are woken by the output rather than polling it: the
  // output makes a descriptor readable once its time reaches `outputNanos`
  // (at most 0: at the end of its next cycle), and when its server or
  // destination goes, a descriptor that waitForWake may read empty (an
  // eventfd or a timerfd). Returns it, or -1 for an output that has none
  // (the port then looks every millisecond or two).
  virtual int armWake(std::int64_t /*outputNanos*/) { return -1; }

  // How far the output has got, for the port's waits, none of which waits:
  // - tunePlayed: it has played up to `unit`, and what was handed over for
  //   it has gone out of the program;
  // - silent: nothing sounds any more (the tail has rung out);
  // - releasesOut: what goes out at once (the releases of Ctrl-Z or Ctrl-C)
  //   has gone out of the program, and whatever else must go before the
  //   output closes or the program stops.
  enum class Stage { tunePlayed, silent, releasesOut };
  virtual bool reached(Stage stage, std::uint64_t unit) = 0;

  // How the waits ended, told before finish() or abandon(): whether the
  // output played up to the tune's end, stood still, or the end was
  // interrupted (a signal, not Ctrl-Z).
  struct Ending {
    bool played = true;
    bool stoodStill = false;
    bool interrupted = false;
  };
  virtual void endsAs(const Ending&) {}

  // What the output knows of its destinations, asked as the tune ends or is
  // abandoned (also after abandon()).
  struct Account {
    // How many notes it released at its destinations since pause() or
    // dropQueued(), as the kernel or server took those releases (the notes
    // it knows to sound there, not those the port handed over), or while
    // they have not all gone out, how many notes still sound there; -1: the
    // port's own count of the releases it sent stands.
    int releasedAtDestination = -1;
    // By its ledger, the notes that still sound at the destination (struck,
    // and no release written), one entry per strike: what a server that
    // stood still kept of the tune.
    std::vector<int> stillSounding;
    // After abandon(): midiOk when the releases sent since dropQueued() have
    // gone out of the program, else the failure saying why they could not (a
    // stopped server never took them).
    MidiResult releasesDelivered = midiOk;
    // An output that sees each message go out at its destination (JACK's
    // process callback) counts itself those that went out more than
    // lateThresholdNanos after their time, and the worst lateness, which then
    // stand for the playback's own count. Messages due together beyond what
    // the destination takes at once go out one after another, and are not
    // late.
    bool countsLate = false;
    int lateCount = 0;
    std::int64_t worstLateNanos = 0;
    // How much of its own time the output may still hold once it has played
    // (a sound server's buffer): the end waits for it to pass.
    std::int64_t heldNanos = 0;
  };
  virtual Account account() { return {}; }
};

// What may still sound at a destination, for a failure's text: "2 notes may
// still sound there: E2, B2", or nothing for no notes.
std::string stillSoundingText(const std::vector<int>& notes);
