#include "output_port.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "backends/backends.h"
#include "clocked_output.h"
#include "console.h"
#include "error_text.h"
#include "events.h"
#include "note_table.h"
#include "playback_services.h"
#include "user_hints.h"

struct MidiOut {
  std::unique_ptr<OutputBackend> backend;
  ClockedOutput* clocked = nullptr;  // the backend, when it keeps its own clock
  bool realTime = false;             // its messages are sent at their time
  std::int64_t start = 0;
  std::uint64_t unit = 0;                         // playback time, in delay units
  std::array<std::array<int, 128>, 16> sounding{};  // strikes not yet released
  // Released by Ctrl-Z on an output without a clock of its own: the tune's
  // next release of the note is not sent (one release per note).
  std::array<std::array<int, 128>, 16> releasedEarly{};
  bool clockStarted = false;
  bool realTimePriority = false;                   // the playback thread's scheduling was changed
  LateMessages late;
  IdleTask idleTask;
  std::int64_t nextIdle = 0;
  unsigned waiting = 0;  // the delay being waited for: messages up to unit - waiting have gone out
  bool paced = false;    // a real-time output with its own clock: waits follow that clock
  bool dropped = false;  // interrupted: what was queued has been dropped
  std::int64_t outputSeen = 0;  // the output's time at its last reading
  // The output's time when the playback reached the current unit, which
  // judges every message of that unit: handing over the ones before a message
  // (and waiting for room for them) takes time, which is not lateness.
  std::int64_t unitSeen = 0;
  // The wait's last look found room for a message, and nothing has been sent
  // since: the send after the wait need not look again.
  bool roomSeen = false;
  std::int64_t stallLimitNanos = -1;  // set by the caller; else the output's own
  // On an output with its own clock: the times of the messages handed over
  // ahead of their time and not yet sounding, for the idle task to run as
  // each is reached (what sounds changes then).
  std::deque<std::int64_t> soundsAt;
  MidiResult stopped = midiOk;  // the output's clock stopped moving: the failure, once said
  bool stalled = false;          // stopped by the stall limit, not by the output's own failure
  FailureText stoppedText;       // that failure's, kept: a later failure may have the same code
  bool givenUp = false;          // closed or abandoned: its handle only frees it
};

namespace {

constexpr std::int64_t lateNanos = lateThresholdNanos;
// The idle task keeps clear of the deadlines by this much, so that whatever
// it does never delays a message.
constexpr std::int64_t idleMarginNanos = 3'000'000;
constexpr std::int64_t idleIntervalNanos = 250'000'000;

// An output's own clock is asked this often while the playback waits for it.
constexpr std::int64_t pollNanos = 2'000'000;
// An output that wakes the waits itself is still looked at this often: its
// stall limit and its failures are judged by the system's clock.
constexpr std::int64_t wakeLimitNanos = 100'000'000;

std::int64_t deadlineOf(const MidiOut& out) { return out.start + static_cast<std::int64_t>(out.unit) * nanosPerUnit; }
std::int64_t unitNanos(std::uint64_t unit) { return static_cast<std::int64_t>(unit) * nanosPerUnit; }

// Sends a release for every strike not yet released, and forgets them.
int releaseSounding(MidiOut& out) {
  out.roomSeen = false;
  int released = 0;
  for (int channel = 0; channel < 16; ++channel) {
    for (int note = 0; note < 128; ++note) {
      for (int& count = out.sounding[channel][note]; count > 0; --count) {
        // They go out at once, to whatever takes them now.
        if (out.backend->send(releaseOf(channel, note), out.unit) == midiNotTakenYet && out.clocked != nullptr)
          out.clocked->continueSend(ClockedOutput::Continue::cut);
        ++released;
      }
    }
  }
  return released;
}

// The waits on an output's own clock beyond the playback's: how one ended.
enum class Waited { done, stoodStill, interrupted };

bool silent(ClockedOutput& clocked) { return clocked.reached(ClockedOutput::Stage::silent, 0); }
bool releasesOut(ClockedOutput& clocked) { return clocked.reached(ClockedOutput::Stage::releasesOut, 0); }
constexpr std::int64_t endPollNanos = 1'000'000;

// Waits, in short sleeps, until `ready` holds. The output stood still when
// its moves have not changed for `stallNanos` (or its server has gone);
// with `interruptible`, a signal ends the wait and Ctrl-Z pauses in it, else
// both wait for the playback's next look.
template <class Ready>
Waited waitOnOutputUntil(MidiOut& out, Ready ready, std::int64_t stallNanos, bool interruptible);

void pause(MidiOut& out);

// The one place where the port blocks on an output with its own clock: until
// the output wakes it (armed for the output's time `wakeAt`; at most 0, its
// next move), `limit` passes, or, with `interruptible`, a signal comes, which
// it returns (Ctrl-Z is paused for here, and returned too). An output without
// a wake is looked at again after `poll`. What the output reached while its
// wake was armed is asked (`ready`) before blocking. Without `interruptible`,
// every signal waits for the playback's next look.
template <class Ready>
int blockOnOutput(MidiOut& out, std::int64_t wakeAt, std::int64_t limit, std::int64_t poll, bool interruptible,
                  Ready ready) {
  const int fd = out.clocked->armWake(wakeAt);
  if (fd >= 0 && ready()) return 0;
  if (!interruptible) {
    if (fd >= 0) {
      waitForWakeThroughSignals(fd, limit);
    } else {
      sleepThroughSignals(std::min(poll, limit));
    }
    return 0;
  }
  const int signal = fd >= 0 ? waitForWake(fd, limit) : sleepFor(std::min(poll, limit));
  if (isPauseSignal(signal)) pause(out);
  return signal;
}

void endPlaybackPriority(MidiOut& out) {
  if (!out.realTimePriority) return;
  endRealTimePriority();
  out.realTimePriority = false;
}

// Ctrl-Z: the notes that sound are released (a stopped program must not
// leave them hanging on the synthesizer), the program stops, and once it is
// continued the deadlines move by the time it was stopped, so the tune goes
// on with its next event instead of catching up in a burst. Nothing is
// audible in virtual time, so a file output gets no releases.
//
// An output with its own clock stops that clock instead: what it has queued
// waits with it, the releases go out at once, and after the gap every message
// is where it was in the output's time, so nothing moves.
void pause(MidiOut& out) {
  if (out.paced) {
    // The program stops next, and the output's own threads with it: the
    // releases go out of the program first (a stopped server is not waited
    // for).
    out.clocked->pause();
    ClockedOutput& clocked = *out.clocked;
    const ClockedOutput::Terms terms = clocked.terms();
    if (!terms.releasesByLedger) releaseSounding(out);
    waitOnOutputUntil(out, [&clocked] { return releasesOut(clocked); }, terms.releasesStallNanos, false);
    stopUntilContinued();
    out.clocked->resume();
    return;
  }
  if (out.realTime) {
    for (int channel = 0; channel < 16; ++channel)
      for (int note = 0; note < 128; ++note) out.releasedEarly[channel][note] += out.sounding[channel][note];
    releaseSounding(out);
  }
  out.start += stopUntilContinued();
}

std::string acceptedValues(const BackendTable& backends) {
  std::string list;
  for (int k = 0; k < backends.count; ++k)
    if (backends.entries[k]->accepts != nullptr)
      list += std::string(list.empty() ? "" : "; ") + backends.entries[k]->accepts;
  return list;
}

// The backends that can serve as the default output, in the order tried.
std::vector<const BackendDescriptor*> defaultCandidates(const BackendTable& backends) {
  std::vector<const BackendDescriptor*> candidates;
  for (int order = 1; order <= 9; ++order)
    for (int k = 0; k < backends.count; ++k)
      if (backends.entries[k]->defaultOrder == order) candidates.push_back(backends.entries[k]);
  return candidates;
}

// The ways on when nothing can play, in the words of the platform's shell.
std::vector<std::string> renderHint() {
#ifdef PLINKOTONE_WITH_FLUIDSYNTH
  return outputHint("To render the tune to a file instead", "riff.wav", false, " (or riff.mid)");
#else
  return outputHint("To write the tune to a file instead", "riff.mid", false, " (or riff.svg)");
#endif
}
std::vector<std::string> listHint() { return outputHint("To list the outputs there are", "list"); }

// The reason's lines first, then the ways on.
std::vector<std::string> withWaysOn(std::vector<std::string> lines, bool render) {
  if (render)
    for (std::string& line : renderHint()) lines.push_back(std::move(line));
  for (std::string& line : listHint()) lines.push_back(std::move(line));
  return lines;
}

std::string trimmed(const std::string& line) {
  const std::size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : line.substr(start);
}

// The reasons a candidate gave, as lines: its failure text's, or the
// platform's words for its code; none when it had nothing to try (as
// ALSA_OUTPUT_PORTS unset).
std::vector<std::string> reasonsFor(MidiResult code) {
  std::vector<std::string> reasons = failureLines(code);
  char text[1024];
  if (reasons.empty() && midiErrorText(code, text, sizeof text) == midiOk && text[0] != '\0') reasons.emplace_back(text);
  return reasons;
}

// Nothing could be opened: standard error says at a glance what was looked
// for, one short line each (the same line once), and the ways on.
MidiResult failNoDefault(MidiResult code, const std::vector<std::string>& tried,
                         const std::vector<std::vector<std::string>>& reasons) {
  std::vector<std::string> lines{"No output could play the tune. Looked for:"};
  std::vector<std::string> seen;
  for (const std::vector<std::string>& one : reasons) {
    for (const std::string& reason : one) {
      const std::string bare = trimmed(reason);
      if (bare.empty() || std::find(seen.begin(), seen.end(), bare) != seen.end()) continue;
      seen.push_back(bare);
      lines.push_back("  " + reason);
    }
  }
  lines = withWaysOn(std::move(lines), true);
  std::string names;
  for (const std::string& name : tried) names += (names.empty() ? "" : ", ") + name;
  return failWith(code, "No output could play the tune (tried: " + names + ").", std::move(lines));
}

OpenedOutput openDefault() {
  const BackendTable backends = configuredBackends();
  const std::vector<const BackendDescriptor*> candidates = defaultCandidates(backends);
  if (candidates.empty())
    return {failWith(midiNoDevice, "This build has no default MIDI output.",
                     withWaysOn({"This build has no default MIDI output."}, true))};

  std::vector<std::string> tried;
  std::vector<std::vector<std::string>> reasons;
  MidiResult last = midiNoDevice;
  for (const BackendDescriptor* candidate : candidates) {
    std::unique_ptr<OutputBackend> backend;
    const MidiResult opened = candidate->open({}, backend);
    if (opened == midiOk) {
      complain("playing on %s", backend->name().c_str());
      return adoptOutput(std::move(backend));
    }
    if (opened == midiInterrupted) return {opened};  // a signal ended the wait for a server that did not answer
    // Read now: the next candidate may record its reason under the same code.
    reasons.push_back(reasonsFor(opened));
    if (!reasons.back().empty()) tried.emplace_back(candidate->name);
    last = opened;
  }
  // A single default keeps its own words (on Windows, the system's), and
  // the ways on follow them.
  if (candidates.size() == 1) {
    char text[1024];
    if (midiErrorText(last, text, sizeof text) != midiOk) return {last};
    std::vector<std::string> lines = reasons.back().empty() ? std::vector<std::string>{text} : reasons.back();
    return {failWith(last, text, withWaysOn(std::move(lines), true))};
  }
  return {failNoDefault(last, tried, reasons)};
}

// The settings that the program reads, for "help".
void listSettings() {
  struct Setting {
    const char* name;
    const char* meaning;
  };
  const Setting settings[] = {
      {"PLINKOTONE_OUTPUT", "where the tune goes: a value above; list, help"},
#ifdef PLINKOTONE_WITH_FLUIDSYNTH
      {"PLINKOTONE_SOUNDFONT", "the built-in synthesizer's SoundFont"},
#endif
#ifdef PLINKOTONE_WITH_ALSA
      {"ALSA_OUTPUT_PORTS", "sequencer ports that the default takes first"},
#endif
#ifdef PLINKOTONE_WITH_JACK
      {"JACK_DEFAULT_SERVER", "the JACK server looked for (none is ever started)"},
#endif
#ifdef PLINKOTONE_WITH_FLUIDSYNTH
      {"PULSE_SERVER", "the PulseAudio or PipeWire server"},
      {"XDG_RUNTIME_DIR", "where that server is looked for without PULSE_SERVER"},
#endif
      {"NO_COLOR", "set: the progress line has no colour"},
      {"TERM", "dumb: no progress line"},
  };
  explain("Settings, one per line, with their values now:");
  for (const Setting& setting : settings) {
    const char* value = std::getenv(setting.name);
    explain("  %-20s %s (%s)", setting.name, setting.meaning,
            value != nullptr ? ("now " + std::string(value)).c_str() : "unset");
  }
  explain("More: %s", manualPlace().c_str());
}

void printEntries(const OutputList& entries, const OutputEntry* pick) {
  std::size_t width = 0;
  for (const OutputEntry& entry : entries) width = std::max(width, std::min<std::size_t>(entry.value.size(), 30));
  for (const OutputEntry& entry : entries) {
    if (entry.value.empty()) {
      explain("    %s", entry.description.c_str());
    } else {
      explain("  %c %-*s  %s", &entry == pick ? '*' : ' ', static_cast<int>(width), entry.value.c_str(),
              entry.description.c_str());
    }
  }
}

// What this build can play on right now, the default's candidates first in
// their order, each with the value of PLINKOTONE_OUTPUT that selects it.
void listOutputs(bool withSettings) {
  const BackendTable backends = configuredBackends();
  const std::vector<const BackendDescriptor*> candidates = defaultCandidates(backends);
  std::vector<OutputList> lists(candidates.size());
  const OutputEntry* pick = nullptr;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (candidates[k]->list != nullptr) candidates[k]->list(lists[k]);
    for (const OutputEntry& entry : lists[k])
      if (pick == nullptr && entry.defaultPick && !entry.value.empty()) pick = &entry;
  }
  explain("Outputs for PLINKOTONE_OUTPUT, in the order that the default tries them (* the one it takes now):");
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (lists[k].empty()) continue;
    explain("%s", candidates[k]->name);
    printEntries(lists[k], pick);
  }
  if (pick == nullptr) explain("  (none now: the default output would fail; write a file instead)");
  OutputList files;
  for (int k = 0; k < backends.count; ++k)
    if (backends.entries[k]->defaultOrder == 0 && backends.entries[k]->list != nullptr) backends.entries[k]->list(files);
  explain("Files, chosen by the path's ending (any name, any case):");
  printEntries(files, nullptr);
  if (withSettings) listSettings();
}

}  // namespace

OpenedOutput openDefaultOutput() {
  const char* choice = std::getenv("PLINKOTONE_OUTPUT");
  return openNamedOutput(choice != nullptr ? choice : "");
}

OpenedOutput openNamedOutput(std::string_view value) {
  const std::string_view choice = withoutQuotes(value);
  if (choice.empty()) return openDefault();
  if (choice == "list" || choice == "help") {
    listOutputs(choice == "help");
    return {outputsListed};
  }
  const BackendTable backends = configuredBackends();
  for (int k = 0; k < backends.count; ++k) {
    const BackendDescriptor& candidate = *backends.entries[k];
    if (!candidate.claims(choice)) continue;
    std::unique_ptr<OutputBackend> backend;
    const MidiResult opened = candidate.open(choice, backend);
    if (opened != midiOk) return {opened};
    if (backend->foundByName) complain("playing on %s", backend->name().c_str());
    return adoptOutput(std::move(backend));
  }
  return {failWith(midiBadDeviceId, "PLINKOTONE_OUTPUT=" + shownName(choice) +
                                        " names no output of this build. It takes: " + acceptedValues(backends) +
                                        "; unset or empty, the default output.",
                   withWaysOn({"PLINKOTONE_OUTPUT=" + shownName(choice) + " names no output of this build."}, false))};
}

OpenedOutput adoptOutput(std::unique_ptr<OutputBackend> backend) {
  if (!backend) return {failWith(midiInvalidParameter, "No output was given to open.")};
  MidiOutHandle out(new MidiOut);
  out->backend = std::move(backend);
  out->realTime = out->backend->timing() != OutputTiming::virtualTime;
  if (out->backend->timing() == OutputTiming::ownClock)
    out->clocked = dynamic_cast<ClockedOutput*>(out->backend.get());
  return OpenedOutput(std::move(out));
}

void describeTune(MidiOut& out, const Tune& tune) { out.backend->tuneStarts(tune); }

bool isRealTime(const MidiOut& out) { return out.realTime; }

namespace {

// A stream whose clock stands still for the stall limit has stopped (a hung
// or stopped sound server): every wait and send ends from then on with this
// failure, which the playback reports once.
void markStopped(MidiOut& out) {
  out.stalled = true;
  out.stopped = failWith(midiError, out.backend->name() + " has stopped playing: its clock has not moved for " +
                                        std::to_string(out.stallLimitNanos / 1'000'000'000) + " s");
  out.stoppedText = recordedFailure(out.stopped);
}

// Waits on an output's own clock until it reaches `target` nanoseconds, or
// with `forRoom` until the output has room for a message, in short sleeps on
// the system clock. Ctrl-Z pauses here; the idle task runs in the time to
// spare, with the output's time as the tune's. Returns 0, or the signal that
// interrupted the wait.
int waitOnOutput(MidiOut& out, std::int64_t target, bool forRoom) {
  // A signal is seen even when the output is always past its target.
  for (int signal = pendingInterrupt(); signal != 0; signal = pendingInterrupt()) {
    if (!isPauseSignal(signal)) return signal;
    pause(out);
  }
  std::int64_t seen = -1;
  std::int64_t movedAt = 0;
  for (;;) {
    if (out.stopped != midiOk) return 0;
    const ClockedOutput::Look look = out.clocked->look();
    if (look.failure != midiOk) {
      out.stopped = look.failure;
      out.stoppedText = recordedFailure(look.failure);
      return 0;
    }
    const std::int64_t outputNow = look.nanos;
    out.outputSeen = outputNow;
    if (forRoom ? look.room : outputNow >= target) {
      out.roomSeen = look.room;
      return 0;
    }
    out.clocked->leadHandedOver();
    const std::int64_t now = clockNanos();
    if (outputNow != seen) {
      seen = outputNow;
      movedAt = now;
    } else if (now - movedAt >= out.stallLimitNanos) {
      markStopped(out);
      return 0;
    }
    bool soundChanged = false;
    for (; !out.soundsAt.empty() && out.soundsAt.front() <= outputNow; out.soundsAt.pop_front()) soundChanged = true;
    std::int64_t sleep = pollNanos;
    std::int64_t wakeSleep = wakeLimitNanos;
    std::int64_t wakeAt = forRoom ? 0 : target;
    if (!forRoom) {
      sleep = std::min(sleep, target - outputNow);
      if (out.idleTask && target - outputNow > idleMarginNanos) {
        if (now >= out.nextIdle || soundChanged) {
          out.idleTask(out.unit - out.waiting, outputNow);
          out.nextIdle = clockNanos() + idleIntervalNanos;
          continue;
        }
        sleep = std::min(sleep, out.nextIdle - now);
        wakeSleep = std::min(wakeSleep, out.nextIdle - now);
        if (!out.soundsAt.empty()) wakeAt = std::min(wakeAt, out.soundsAt.front());
      }
    }
    const int signal = blockOnOutput(out, wakeAt, wakeSleep, sleep, true, [&] {
      const ClockedOutput::Look again = out.clocked->look();
      return forRoom ? again.room : again.nanos >= wakeAt;
    });
    if (isPauseSignal(signal)) {
      seen = -1;
    } else if (signal != 0) {
      return signal;
    }
  }
}

// The output has not handed the message to every destination yet (an input
// that is full): it is asked again at its poll until it has, each step of the
// send given up after its stall limit. A signal ends the wait and leaves the
// message unsent to the rest, the playback being about to end; a pause waits
// for the playback's next look, so that no message is half sent across it.
MidiResult waitUntilTaken(MidiOut& out) {
  if (out.clocked == nullptr) return failWith(midiError, out.backend->name() + " did not take a message");
  ClockedOutput& clocked = *out.clocked;
  const ClockedOutput::Terms terms = clocked.terms();
  int step = clocked.look().sendStep;
  std::int64_t stepSince = clockNanos();
  MidiResult sent = midiNotTakenYet;
  while (sent == midiNotTakenYet) {
    if (const int now = clocked.look().sendStep; now != step) {
      step = now;
      stepSince = clockNanos();
    }
    if (clockNanos() - stepSince > terms.sendStallNanos) {
      sent = clocked.continueSend(ClockedOutput::Continue::giveUp);
      continue;
    }
    if (const int signal = pendingInterrupt(); signal != 0 && !isPauseSignal(signal))
      return clocked.continueSend(ClockedOutput::Continue::cut);
    // A destination's input says nothing when it has room: asked again at the poll.
    blockOnOutput(out, 0, terms.sendPollNanos, terms.sendPollNanos, false, [] { return false; });
    sent = clocked.continueSend(ClockedOutput::Continue::ask);
  }
  return sent;
}

}  // namespace

MidiResult sendShortMessage(MidiOut& out, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  const MidiMessage message = packMessage(status, data1, data2);
  if (out.stopped != midiOk) return out.stopped;
  const bool release = isRelease(message);
  if (int& early = out.releasedEarly[status & 0x0F][data1 & 0x7F]; release && early > 0) {
    --early;
    return midiOk;
  }
  if (out.paced && out.clockStarted && !out.dropped && !out.roomSeen && !out.clocked->look().room) {
    // Back-pressure: the output's queue is full until its clock moves on. An
    // interrupt in this wait leaves the message unsent; the playback's next
    // wait returns the signal and releases what sounds.
    if (waitOnOutput(out, 0, true) != 0) return midiOk;
    if (out.stopped != midiOk) return out.stopped;
  }
  if (out.clockStarted && out.paced) {
    const std::int64_t lateBy = out.unitSeen - unitNanos(out.unit);
    if (lateBy > lateNanos) {
      ++out.late.count;
      if (lateBy > out.late.worstNanos) out.late.worstNanos = lateBy;
    }
  } else if (out.clockStarted && out.realTime) {
    const std::int64_t lateBy = clockNanos() - deadlineOf(out);
    if (lateBy > lateNanos) {
      ++out.late.count;
      if (lateBy > out.late.worstNanos) out.late.worstNanos = lateBy;
    }
  }
  out.roomSeen = false;
  MidiResult sent = out.backend->send(message, out.unit);
  if (sent == midiNotTakenYet) sent = waitUntilTaken(out);
  int& count = out.sounding[status & 0x0F][data1 & 0x7F];
  if (isStrike(message)) {
    ++count;
  } else if (release && count > 0) {
    --count;
  }
  return sent;
}

MidiResult sendProgramChange(MidiOut& out, std::uint8_t program) {
  const MidiResult sent = sendShortMessage(out, 0xC0, program, 0);
  if (sent != midiOk) reportMidiError(sent);
  return sent;
}

void startPlaybackClock(MidiOut& out) {
  if (out.realTime && !out.realTimePriority) {
    const RealTimeGrant grant = beginRealTimePriority();
    out.realTimePriority = grant != RealTimeGrant::none && grant != RealTimeGrant::alreadyRealTime;
  }
  // An output with its own clock starts it at its first message, and counts
  // as stopped once that clock stands still for its own budget.
  out.paced = out.clocked != nullptr;
  if (out.paced && out.stallLimitNanos < 0) out.stallLimitNanos = out.clocked->terms().stallNanos;
  out.start = clockNanos();
  out.unit = 0;
  out.late = {};
  out.unitSeen = 0;
  out.soundsAt.clear();
  out.clockStarted = true;
}

namespace {

// Waits for the next deadline, running the idle task in the time to spare.
int waitForDeadline(MidiOut& out) {
  for (;;) {
    const std::int64_t deadline = deadlineOf(out);
    if (!out.idleTask) return waitUntil(deadline);
    const std::int64_t now = clockNanos();
    if (deadline - now <= idleMarginNanos) return waitUntil(deadline);
    if (now >= out.nextIdle) {
      out.idleTask(out.unit - out.waiting, now - out.start);
      out.nextIdle = clockNanos() + idleIntervalNanos;
      continue;
    }
    if (out.nextIdle >= deadline - idleMarginNanos) return waitUntil(deadline);
    if (const int signal = waitUntil(out.nextIdle); signal != 0) return signal;
  }
}

}  // namespace

int waitUnits(MidiOut& out, unsigned delay) {
  const bool waits = out.realTime && delay != 0;
  // The messages so far have all gone out: the idle task sees them at once.
  out.nextIdle = clockNanos();
  out.unit += delay;
  out.waiting = delay;
  if (out.paced) {
    // What was handed over at the unit before sounds at that unit's time.
    if (delay != 0 && out.idleTask) out.soundsAt.push_back(unitNanos(out.unit - delay));
    const int signal = waitOnOutput(out, unitNanos(out.unit) - out.clocked->terms().leadNanos, false);
    if (delay != 0) out.unitSeen = out.outputSeen;
    return signal;
  }
  for (;;) {
    const int signal = waits ? waitForDeadline(out) : pendingInterrupt();
    if (!isPauseSignal(signal)) return signal;
    pause(out);
  }
}

int waitForTuneEnd(MidiOut& out) {
  if (!out.paced) return 0;
  out.nextIdle = clockNanos();
  out.waiting = 0;
  return waitOnOutput(out, unitNanos(out.unit), false);
}

bool followsOutputClock(const MidiOut& out) { return out.paced; }

bool outputStopped(const MidiOut& out) { return out.stopped != midiOk; }

void setStallLimit(MidiOut& out, std::int64_t nanos) { out.stallLimitNanos = nanos; }

void setIdleTask(MidiOut& out, IdleTask task) { out.idleTask = std::move(task); }

LateMessages lateMessages(MidiOut& out) {
  LateMessages late = out.late;
  if (out.clocked != nullptr) {
    if (const ClockedOutput::Account account = out.clocked->account(); account.countsLate) {
      late.count = account.lateCount;
      late.worstNanos = account.worstLateNanos;
    }
  }
  late.thresholdNanos = lateNanos;
  return late;
}

namespace {

template <class Ready>
Waited waitOnOutputUntil(MidiOut& out, Ready ready, std::int64_t stallNanos, bool interruptible) {
  ClockedOutput& clocked = *out.clocked;
  std::uint64_t seen = clocked.look().moves;
  std::int64_t movedAt = clockNanos();
  for (;;) {
    if (ready()) return Waited::done;
    const ClockedOutput::Look look = clocked.look();
    if (look.failure != midiOk) return Waited::stoodStill;
    const std::int64_t now = clockNanos();
    if (look.moves != seen) {
      seen = look.moves;
      movedAt = now;
    } else if (now - movedAt >= stallNanos) {
      return Waited::stoodStill;
    }
    // Woken by the output's moves; one that stands still is judged at its limit.
    const std::int64_t limit = std::min(wakeLimitNanos, movedAt + stallNanos - now);
    const int signal = blockOnOutput(out, 0, limit, endPollNanos, interruptible, ready);
    if (isPauseSignal(signal)) {
      seen = clocked.look().moves;
      movedAt = clockNanos();
    } else if (signal != 0) {
      return Waited::interrupted;
    }
  }
}

// The end of the tune on an output with its own clock: it plays up to the
// last unit, its tail rings out (up to its budget, or until silent), and
// what its server still holds passes; each stage gives up on an output that
// stands still. Interrupted, what is left goes out if the output still runs
// (a stopped server is not waited for).
// Released notes fade for at most the output's ring-out budget.
void ringOut(MidiOut& out, const ClockedOutput::Terms& terms) {
  ClockedOutput& clocked = *out.clocked;
  const std::int64_t fadedBy = clockNanos() + terms.ringOutNanos;
  for (std::int64_t left = terms.ringOutNanos; left > 0 && !silent(clocked); left = fadedBy - clockNanos())
    blockOnOutput(out, 0, left, 5 * endPollNanos, false, [&clocked] { return silent(clocked); });
}

MidiResult endClocked(MidiOut& out) {
  ClockedOutput& clocked = *out.clocked;
  const ClockedOutput::Terms terms = clocked.terms();
  const std::uint64_t last = out.unit;
  ClockedOutput::Ending ending;
  const auto played = [&clocked](std::uint64_t unit) { return clocked.reached(ClockedOutput::Stage::tunePlayed, unit); };
  Waited waited = waitOnOutputUntil(out, [&] { return played(last); }, terms.stallNanos, true);
  ending.played = waited == Waited::done;
  if (waited == Waited::done && terms.tailUnits > 0) {
    waited = waitOnOutputUntil(
        out, [&] { return played(last + terms.tailUnits) || silent(clocked); }, terms.stallNanos, true);
  }
  if (waited == Waited::done) {
    const std::int64_t heldUntil = clocked.look().nanos + clocked.account().heldNanos;
    waited = waitOnOutputUntil(out, [&] { return clocked.look().nanos >= heldUntil; }, terms.stallNanos, true);
  }
  if (waited == Waited::interrupted) {
    ending.interrupted = true;
    if (terms.releasesStallNanos > 0) {
      // The output must be seen to run: one that stands still is left as it is.
      const std::uint64_t before = clocked.look().moves;
      waited = waitOnOutputUntil(
          out, [&] { return clocked.look().moves != before && releasesOut(clocked); }, terms.releasesStallNanos, false);
      // The tune's last notes ring out as at Ctrl-C mid-tune, not cut off.
      if (waited != Waited::stoodStill) ringOut(out, terms);
    }
  }
  ending.stoodStill = waited == Waited::stoodStill;
  clocked.endsAs(ending);
  const MidiResult finished = out.backend->finish(last);
  // A failure to close says more than the signal, which stays pending.
  return ending.interrupted && finished == midiOk ? midiInterrupted : finished;
}

// Ctrl-C's releases, or a stream that stopped: what goes out at once goes,
// unless the output stands still, and the released notes fade a moment.
void letReleasesGo(MidiOut& out) {
  ClockedOutput& clocked = *out.clocked;
  const ClockedOutput::Terms terms = clocked.terms();
  ClockedOutput::Ending ending;
  ending.played = false;
  if (terms.releasesStallNanos > 0) {
    const std::uint64_t before = clocked.look().moves;
    const Waited waited = waitOnOutputUntil(
        out, [&] { return clocked.look().moves != before && releasesOut(clocked); }, terms.releasesStallNanos, false);
    ending.stoodStill = waited == Waited::stoodStill;
    if (!ending.stoodStill) ringOut(out, terms);
  }
  clocked.endsAs(ending);
}

}  // namespace

std::string stillSoundingText(const std::vector<int>& notes) {
  if (notes.empty()) return {};
  std::string text = std::to_string(notes.size()) + (notes.size() == 1 ? " note may" : " notes may") + " still sound there:";
  for (std::size_t k = 0; k < notes.size(); ++k) text += (k == 0 ? " " : ", ") + noteName(notes[k]);
  return text;
}

namespace {

// A stream that stood still: nothing more is played, and an output that
// releases by its ledger is asked for the releases, which go out should its
// server run again within their budget. The failure then says what may still
// sound at the destination by that ledger.
// With `releaseByPort`, an output without a ledger gets the port's releases
// of what it handed over, as at Ctrl-C (a sequencer's direct sends may still
// reach the destination while its queue stands still).
MidiResult abandonStopped(MidiOut& out, bool releaseByPort) {
  const MidiResult stopped = out.stopped;
  std::vector<int> left;
  if (out.clocked != nullptr) {
    const bool byLedger = out.clocked->terms().releasesByLedger;
    if (byLedger || (releaseByPort && out.paced)) {
      out.clocked->dropQueued();
      out.dropped = true;
    }
    if (!byLedger && releaseByPort) releaseSounding(out);
    letReleasesGo(out);
    left = out.clocked->account().stillSounding;
  }
  out.backend->abandon();
  // The output's own failure (a destination gone) says it already.
  // Its own text, whatever failed with the same code while the releases
  // were asked for.
  if (left.empty() || !out.stalled) return failWith(stopped, out.stoppedText);
  return failWith(stopped, out.stoppedText.text + "; " + stillSoundingText(left));
}

}  // namespace

ClosedOutput closeOutput(MidiOutHandle handle) {
  MidiOut& out = *handle;
  out.givenUp = true;
  endPlaybackPriority(out);
  if (out.stopped != midiOk) return {abandonStopped(out, false)};
  out.backend->interrupted = [] { return interruptionSoFar() != 0; };
  ClosedOutput closed;
  if (out.clocked != nullptr) {
    // Its end wait gives up on the tail once a signal is pending; a failure
    // to close says more than the signal, which is still told.
    closed.result = endClocked(out);
    if (const int pending = pendingInterrupt(); pending != 0 && !isPauseSignal(pending)) {
      closed.signal = pending;
      if (closed.result == midiOk) closed.result = midiInterrupted;
    }
  } else {
    closed.result = out.backend->finish(out.unit);
    if (closed.result == midiOk && out.backend->writesFile()) {
      // The interrupting signals are blocked while the run lasts, so one that
      // comes after this look finds the file in place: too late to discard it.
      // Not put in place, the file is discarded with its output.
      closed.signal = interruptionSoFar();
      closed.result = closed.signal != 0 ? midiInterrupted : out.backend->putInPlace();
    }
  }
  return closed;
}

namespace {

AbandonedOutput abandon(MidiOut& out) {
  out.givenUp = true;
  endPlaybackPriority(out);
  // An output that keeps a ledger of what its destination took may release
  // by it, and counts what it released: only it knows which releases arrived.
  const bool byLedger = out.clocked != nullptr && out.clocked->terms().releasesByLedger;
  if (out.paced || byLedger) {
    out.clocked->dropQueued();
    out.dropped = true;
  }
  AbandonedOutput abandoned;
  abandoned.released = byLedger ? 0 : releaseSounding(out);
  if (out.clocked != nullptr) letReleasesGo(out);
  out.backend->abandon();
  if (out.clocked != nullptr) {
    const ClockedOutput::Account account = out.clocked->account();
    if (account.releasedAtDestination >= 0) abandoned.released = account.releasedAtDestination;
    abandoned.delivered = account.releasesDelivered;
  }
  return abandoned;
}

}  // namespace

AbandonedOutput abandonOutput(MidiOutHandle handle) { return abandon(*handle); }

MidiResult abandonStoppedOutput(MidiOutHandle handle) {
  handle->givenUp = true;
  endPlaybackPriority(*handle);
  return abandonStopped(*handle, true);
}

void AbandonOutput::operator()(MidiOut* out) const {
  if (!out->givenUp) abandon(*out);
  delete out;
}
