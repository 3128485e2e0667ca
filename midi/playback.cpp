#include "playback.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "error_text.h"
#include "events.h"
#include "playback_services.h"
#include "note_string_check.h"
#include "progress_line.h"
#include "tune.h"

namespace {

// Keeps Ctrl-C from killing the program while an output is open, and from
// then on: once the output is closed or abandoned, the run's status is final.
struct InterruptWatch {
  InterruptWatch() { beginInterruptWatch(); }
  ~InterruptWatch() { end(); }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // The first signal that came since the playback last looked, or 0.
  int end() {
    const int late = ended ? 0 : endInterruptWatch();
    ended = true;
    return late;
  }
  bool ended = false;
};

void keepFirstFailure(int& result, MidiResult code) {
  if (result == 0) result = static_cast<int>(code);
}

// Late messages mean the scheduler kept the playback from its deadlines,
// which real-time priority cures; the README says how to allow it.
void reportLateMessages(const LateMessages& late) {
  if (late.count == 0) return;
  complain("%d message%s went out more than %.0f ms late (worst %.1f ms); see \"Timing and real-time priority\" in "
           "the README to allow real-time priority",
           late.count, late.count == 1 ? "" : "s", static_cast<double>(late.thresholdNanos) / 1e6,
           static_cast<double>(late.worstNanos) / 1e6);
}

// How a run with an open output ended: what its closing lines say, and its
// status.
struct RunEnd {
  enum How {
    completed,        // played and closed; `failure` the first that failed, if any
    streamStopped,    // the output's stream stopped taking messages: the failure was said
    interrupted,      // by `signal` during the tune: the sounding notes released, the output abandoned
    discarded,        // by `signal` before the file output was in place: nothing kept
    tailCutShort,     // by `signal` while an output with its own clock rang out
  } how = completed;
  int failure = 0;
  int signal = 0;
  int released = 0;               // interrupted: the notes released
  MidiResult delivered = midiOk;  // interrupted: whether those releases went out, else why not
  int tooLate = 0;                // completed: a signal that came once the output was complete
};

int closingLines(const RunEnd& end) {
  switch (end.how) {
    case RunEnd::completed:
      if (end.tooLate != 0)
        complain("%s came too late to discard anything: the output was complete", interruptName(end.tooLate));
      return end.failure;
    case RunEnd::streamStopped:
      return end.failure;
    case RunEnd::interrupted: {
      const char* plural = end.released == 1 ? "" : "s";
      const std::vector<std::string> why = failureLines(end.delivered);
      if (end.released > 0 && end.delivered != midiOk && !why.empty()) {
        complain("stopped by %s; could not release %d sounding note%s: %s", interruptName(end.signal), end.released,
                 plural, why.front().c_str());
      } else {
        complain("stopped by %s; released %d sounding note%s", interruptName(end.signal), end.released, plural);
      }
      break;
    }
    case RunEnd::discarded:
      complain("stopped by %s before the output was complete; nothing was kept", interruptName(end.signal));
      break;
    case RunEnd::tailCutShort:
      complain("stopped by %s", interruptName(end.signal));
      break;
  }
  return 128 + end.signal;
}

// Plays the events on the open output and closes it, or abandons it when
// interrupted; says what it does as it goes, but not the closing lines.
RunEnd playAndClose(MidiOutHandle out, const Tune& tune, InterruptWatch& watch) {
  RunEnd end;
  keepFirstFailure(end.failure, sendProgramChange(*out, tuneProgram));

  say("Playing MIDI Sequence...");
  std::unique_ptr<ProgressLine> progress;
  if (isRealTime(*out) && ProgressLine::wanted()) {
    progress = std::make_unique<ProgressLine>(tune.shape.notes, tune.shape.length, "Playing MIDI Sequence...");
    setIdleTask(*out, [&](std::uint64_t unit, std::int64_t elapsed) { progress->draw(unit, elapsed); });
  }
  const auto clearProgress = [&] {
    if (progress) progress->clear();
  };
  const auto interrupted = [&](int signal) {
    clearProgress();
    say("Interrupted!\n");
    say("Closing MIDI Device...");
    end.how = RunEnd::interrupted;
    end.signal = signal;
    const AbandonedOutput abandoned = abandonOutput(std::move(out));
    end.released = abandoned.released;
    end.delivered = abandoned.delivered;
    say("Complete!\n");
    return end;
  };
  startPlaybackClock(*out);
  const NoteEvent* event = tune.events.data();
  do {
    if (const int signal = waitUnits(*out, event->delay); signal != 0) return interrupted(signal);
    const MidiResult sent = sendShortMessage(*out, event->status, event->data1, event->data2);
    if (sent != midiOk) {
      clearProgress();
      // A stream that stopped takes nothing more: said once, with what may
      // still sound, and the end.
      if (outputStopped(*out)) {
        const MidiResult stopped = abandonStoppedOutput(std::move(out));
        reportMidiError(stopped);
        keepFirstFailure(end.failure, stopped);
        say("Closing MIDI Device...");
        say("Complete!\n");
        end.how = RunEnd::streamStopped;
        return end;
      }
      reportMidiError(sent);
      keepFirstFailure(end.failure, sent);
    }
    ++event;
  } while (event->status != 0);
  if (const int signal = waitForTuneEnd(*out); signal != 0) return interrupted(signal);
  if (const int signal = interruptionSoFar(); signal != 0) return interrupted(signal);

  clearProgress();
  say("Complete!\n");
  const LateMessages late = lateMessages(*out);
  say("Closing MIDI Device...");
  const bool ownClock = followsOutputClock(*out);
  // A file output is put in place here, unless a signal came first: then it
  // is discarded. An output with its own clock gives up waiting for the tail
  // to ring out when interrupted (a stopped server could hold it forever).
  const ClosedOutput closedOutput = closeOutput(std::move(out));
  const MidiResult closed = closedOutput.result;
  end.signal = closedOutput.signal;
  if (closed == midiInterrupted && !ownClock) {
    say("Interrupted!\n");
    end.how = RunEnd::discarded;
    return end;
  }
  if (closed != midiOk && closed != midiInterrupted) {
    reportMidiError(closed);
    keepFirstFailure(end.failure, closed);
  } else {
    say("Complete!\n");
  }
  reportLateMessages(late);
  if (end.signal != 0) {
    end.how = RunEnd::tailCutShort;
    return end;
  }
  // From the moment the output is complete, a signal only delays the end.
  if (const int signal = watch.end(); signal != 0 && closed == midiOk) end.tooLate = signal;
  return end;
}

}  // namespace

int playNoteString(std::string_view noteString, int noOfNotes) {
  return playNoteString(noteString, noOfNotes, openDefaultOutput);
}

int playNoteString(std::string_view noteString, int noOfNotes, const OutputOpener& openOutput) {
  if (noOfNotes <= 0) return 0;
  std::string problem;
  Tune tune;
  if (readTune(noteString, noOfNotes, tune, problem) != 0) {
    complain("%s", problem.c_str());
    return noteStringRejected;
  }

  InterruptWatch watch;
  OpenedOutput output = openOutput();
  const MidiResult opened = output.result;
  if (opened == outputsListed) return 0;
  if (opened != midiOk) {
    // A signal that came while the output opened, the one that ended the
    // wait for a server that did not answer among them, ends the run: nothing
    // was opened, nothing played.
    if (const int signal = interruptionSoFar(); signal != 0) {
      const std::vector<std::string> why = failureLines(opened);
      const std::string reason = why.empty() ? "" : " (" + why.front() + ")";
      complain("stopped by %s while opening the output%s; nothing was played", interruptName(signal), reason.c_str());
      return 128 + signal;
    }
    say("Error opening the default MIDI Out device!\r\n");
    reportMidiError(opened);
    return static_cast<int>(opened);
  }
  describeTune(*output.out, tune);
  return closingLines(playAndClose(std::move(output.out), tune, watch));
}
