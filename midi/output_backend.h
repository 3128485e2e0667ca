#pragma once
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "result.h"

// What is being played, for the outputs that show the tune rather than sound
// it.
struct TuneSummary {
  std::string_view noteString;   // the tokens that the played notes take
  int noOfNotes = 0;
  int tempo = 0;                 // delay units per ordinary note
  std::vector<int> chordOfNote;  // per note, in strike order: 0, or its chord's number
};

// How late a message may go out of a real-time output before it counts as
// late, beyond the output's own slack.
constexpr std::int64_t lateThresholdNanos = 2'000'000;

// One kind of MIDI output. A backend receives every message that the playback
// sends, with the playback time at which it goes out, in delay units (10 ms)
// since the playback started.
class OutputBackend {
 public:
  virtual ~OutputBackend() = default;

  // A real-time output is waited for between events; any other output runs
  // in virtual time and gets the times alone (nothing sleeps).
  virtual bool realTime() const = 0;

  // What the output is, for the line that names the output the default chose.
  virtual std::string name() const = 0;

  // How late a message may reach this output and still sound on time: an
  // output that times messages in its own clock takes them ahead of their
  // time. Lateness beyond it is reported at the end of the tune.
  virtual std::int64_t timingSlackNanos() const { return 0; }

  // An output that sees each message go out at its destination (JACK's
  // process callback) counts itself those that went out more than
  // lateThresholdNanos + timingSlackNanos() after their time, and the worst
  // lateness: true, with those, which then stand for the playback's own
  // count. Messages due together beyond what the destination takes at once
  // go out one after another, and are not late.
  virtual bool lateOnOutput(int& /*count*/, std::int64_t& /*worstNanos*/) { return false; }

  // Told once, before the first message.
  virtual void tuneStarts(const TuneSummary&) {}

  // A packed short message: status in bits 0-7, data bytes in 8-15 and 16-23.
  virtual MidiResult send(std::uint32_t message, std::uint64_t unit) = 0;

  // The tune has ended at `unit`: let it finish sounding, complete what the
  // output writes, and close. A file that cannot be completed is a failure.
  // An output with its own clock waits until it has played up to `unit` and
  // the tail has rung out, giving up within 0.5 s once a signal is pending
  // (pendingInterrupt()).
  virtual MidiResult finish(std::uint64_t unit) = 0;

  // A file output: finish() leaves its file complete (written and synced) but
  // not yet under its name, and putInPlace() then gives it the name, in one
  // step. The port decides which, by the signals: an output destroyed before
  // its file is in place leaves nothing.
  virtual bool writesFile() const { return false; }
  virtual MidiResult putInPlace() { return midiOk; }

  // Set by the port before finish(): true once the run has been interrupted,
  // for a file output to stop rendering what will be discarded (an audio
  // file's release tail).
  std::function<bool()> interrupted = [] { return false; };

  // Playback was interrupted: close and keep nothing that is half-done.
  virtual void abandon() {}

  // After abandon(): midiOk when the releases sent since dropQueued() have
  // gone out of the program, else the failure saying why they could not (a
  // stopped server never took them).
  virtual MidiResult releasesDelivered() { return midiOk; }

  // The program is about to stop (Ctrl-Z): what was sent and is still
  // waiting for its time inside the output sounds now.
  virtual void flush() {}

  // An output with a clock of its own (an audio stream's frames, a sequencer
  // queue) plays each message at its time in that clock, unit x 10 ms after
  // the tune's start, and takes messages ahead of their time. The playback is
  // then paced by that clock, not by the system's.
  virtual bool ownClock() const { return false; }

  // The output's own time since the tune started, in nanoseconds: what is due
  // before it has been played (for an audio stream, the frames rendered so
  // far, at the stream's real sample rate). 0 until the first message.
  virtual std::int64_t outputNanos() { return 0; }

  // How far ahead of outputNanos() the playback hands messages over.
  virtual std::int64_t leadNanos() const { return 0; }

  // False when the output's queue cannot take another message now; the
  // playback then waits a little and asks again (back-pressure), up to the
  // stall limit.
  virtual bool hasRoom() { return true; }

  // Ctrl-Z: the output's clock stops (what is queued waits with it) and the
  // playback's releases go out at once; resume() continues the clock where it
  // stopped, so every later message keeps its exact place after the gap.
  virtual void pause() {}
  virtual void resume() {}
  // Ctrl-Z, after pause() and the releases: the program stops next, and the
  // output's own threads with it. Returns once the releases have gone out of
  // the program (bounded: a stopped server is not waited for).
  virtual void releasesSent() {}

  // Interrupted (Ctrl-C, SIGTERM, SIGHUP): drop what is queued and not yet
  // played. Every send() after it goes out at once, whatever its unit (the
  // port sends the releases of the sounding notes next).
  virtual void dropQueued() {}

  // Why the output's clock will never move again (its server has gone), or
  // midiOk: a wait on that clock then ends at once with this failure rather
  // than after the stall limit.
  virtual MidiResult clockFailure() { return midiOk; }

  // Set by the opener when the value found the output by a name, a name's
  // start or a search (jack:fluid, jack:, a sequencer client's name) rather
  // than by its exact address: the port then names the output it took, as
  // it does the default's.
  bool foundByName = false;
};

// One line of the list of outputs: a value of PLINKOTONE_OUTPUT that selects
// an output that can be opened now, or (with no value) a remark, such as why
// a kind of output is not there.
struct OutputEntry {
  std::string value;
  std::string description;
  bool defaultPick = false;  // what this backend takes as the default output
};
using OutputList = std::vector<OutputEntry>;

// How the output port knows a backend: its name, which values of
// PLINKOTONE_OUTPUT it takes, how to open it, and what it can open now. An
// empty choice means the default output, for a backend that can serve as one.
struct BackendDescriptor {
  const char* name;
  const char* accepts;  // what PLINKOTONE_OUTPUT takes for it, for the user
  bool (*claims)(std::string_view choice);
  MidiResult (*open)(std::string_view choice, std::unique_ptr<OutputBackend>& output);
  int defaultOrder;  // 0: never the default; else tried by rising order
  void (*list)(OutputList& entries);  // appends its outputs; nullptr: none to list
};

inline bool endsWithNoCase(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  const std::string_view tail = text.substr(text.size() - ending.size());
  for (std::size_t k = 0; k < ending.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(tail[k])) != std::tolower(static_cast<unsigned char>(ending[k])))
      return false;
  return true;
}

// A value with a folder or a file ending (".wav", ".mp3") names a file, not
// a device, even when no backend writes that kind of file.
inline bool looksLikeFilePath(std::string_view choice) {
  if (choice.find('/') != std::string_view::npos || choice.find('\\') != std::string_view::npos) return true;
  const std::size_t dot = choice.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == choice.size() || choice.size() - dot > 6) return false;
  for (std::size_t k = dot + 1; k < choice.size(); ++k)
    if (!std::isalnum(static_cast<unsigned char>(choice[k]))) return false;
  return true;
}
