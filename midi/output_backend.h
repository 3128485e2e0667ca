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
#include "tune.h"

// How late a message may go out of a real-time output before it counts as
// late.
constexpr std::int64_t lateThresholdNanos = 2'000'000;

// How an output takes its time. A virtual-time output (a file) gets the
// times alone and nothing sleeps; a system-clock output is sent each message
// at its time, the playback waiting on the system's clock between events;
// an output with its own clock (an audio stream's frames, a sequencer queue)
// plays each message at its time in that clock, takes messages ahead of
// their time, and paces the playback by that clock (a ClockedOutput).
enum class OutputTiming { virtualTime, systemClock, ownClock };

// One kind of MIDI output. A backend receives every message that the playback
// sends, with the playback time at which it goes out, in delay units (10 ms)
// since the playback started.
class OutputBackend {
 public:
  virtual ~OutputBackend() = default;

  virtual OutputTiming timing() const = 0;

  // What the output is, for the line that names the output the default chose.
  virtual std::string name() const = 0;

  // Told once, before the first message: what is being played, for the
  // outputs that show the tune rather than sound it.
  virtual void tuneStarts(const Tune&) {}

  // One short message (message.h), due at `unit`.
  virtual MidiResult send(MidiMessage message, std::uint64_t unit) = 0;

  // The tune has ended at `unit`: let it finish sounding, complete what the
  // output writes, and close. A file that cannot be completed is a failure.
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
