#include "playback.h"

#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "console.h"
#include "error_text.h"
#include "events.h"
#include "playback_services.h"
#include "note_string_check.h"
#include "note_table.h"
#include "progress_line.h"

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

}  // namespace

int playNoteString(std::string_view noteString, int noOfNotes) {
  return playNoteString(noteString, noOfNotes, openDefaultOutput);
}

int playNoteString(std::string_view noteString, int noOfNotes, const OutputOpener& openOutput) {
  if (noOfNotes <= 0) return 0;
  std::string problem;
  if (checkNoteString(noteString, noOfNotes, problem) != 0) {
    complain("%s", problem.c_str());
    return noteStringRejected;
  }
  buildNoteTable();
  std::vector<NoteEvent> eventList(static_cast<std::size_t>(eventCount(noOfNotes)) + 1);
  eventList.back() = NoteEvent{0, 0, 0, 0};
  generateEvents(noteString, noOfNotes, eventList.data());

  InterruptWatch watch;
  MidiOutHandle out = nullptr;
  const MidiResult opened = openOutput(out);
  if (opened == outputsListed) return 0;
  if (opened != midiOk) {
    say("Error opening the default MIDI Out device!\r\n");
    reportMidiError(opened);
    return static_cast<int>(opened);
  }
  TuneShape shape = tuneShape(noteString, noOfNotes);
  const TuneSummary summary{noteString.substr(0, static_cast<std::size_t>(shape.tokens) * 3), noOfNotes, tempo,
                            std::move(shape.chordOfNote)};
  describeTune(out, summary);
  int result = 0;
  keepFirstFailure(result, sendProgramChange(out, tuneProgram));

  say("Playing MIDI Sequence...");
  std::unique_ptr<ProgressLine> progress;
  if (isRealTime(out) && ProgressLine::wanted()) {
    progress = std::make_unique<ProgressLine>(std::move(shape.notes), shape.length, "Playing MIDI Sequence...");
    setIdleTask(out, [&](std::uint64_t unit, std::int64_t elapsed) { progress->draw(unit, elapsed); });
  }
  const auto clearProgress = [&] {
    if (progress) progress->clear();
  };
  startPlaybackClock(out);
  const auto interrupted = [&](int signal) {
    clearProgress();
    say("Interrupted!\n");
    say("Closing MIDI Device...");
    MidiResult delivered = midiOk;
    const int released = abandonOutput(out, delivered);
    say("Complete!\n");
    const std::vector<std::string> why = failureLines(delivered);
    if (released > 0 && delivered != midiOk && !why.empty()) {
      complain("stopped by %s; could not release %d sounding note%s: %s", interruptName(signal), released,
               released == 1 ? "" : "s", why.front().c_str());
    } else {
      complain("stopped by %s; released %d sounding note%s", interruptName(signal), released,
               released == 1 ? "" : "s");
    }
    return 128 + signal;
  };
  const NoteEvent* event = eventList.data();
  do {
    if (const int signal = waitUnits(out, event->delay); signal != 0) return interrupted(signal);
    const MidiResult sent = sendShortMessage(out, event->status, event->data1, event->data2);
    if (sent != midiOk) {
      clearProgress();
      reportMidiError(sent);
      keepFirstFailure(result, sent);
      // A stream that stopped takes nothing more: said once, and the end.
      if (outputStopped(out)) {
        say("Closing MIDI Device...");
        abandonOutput(out);
        say("Complete!\n");
        return result;
      }
    }
    ++event;
  } while (event->status != 0);
  if (const int signal = waitForTuneEnd(out); signal != 0) return interrupted(signal);
  finishingStep(FinishingStep::lastEventSent);
  if (const int signal = interruptionSoFar(); signal != 0) return interrupted(signal);

  clearProgress();
  say("Complete!\n");
  const LateMessages late = lateMessages(out);
  say("Closing MIDI Device...");
  const bool ownClock = followsOutputClock(out);
  // A file output is put in place here, unless a signal came first: then it
  // is discarded, and the status says so.
  const MidiResult closed = closeOutput(out);
  // An output with its own clock that was interrupted while its tail rang
  // out is said to be stopped below, once its figures are out.
  if (closed == midiInterrupted && !ownClock) {
    const int signal = interruptionSoFar();
    say("Interrupted!\n");
    complain("stopped by %s before the output was complete; nothing was kept", interruptName(signal));
    return 128 + signal;
  }
  if (closed != midiOk && closed != midiInterrupted) {
    reportMidiError(closed);
    keepFirstFailure(result, closed);
  } else {
    say("Complete!\n");
  }
  reportLateMessages(late);
  // An output with its own clock gives up waiting for the tail to ring out
  // when interrupted (a stopped server could hold it forever).
  if (const int signal = ownClock ? pendingInterrupt() : 0; signal != 0 && !isPauseSignal(signal)) {
    complain("stopped by %s", interruptName(signal));
    return 128 + signal;
  }
  // From the moment the output is complete, a signal only delays the end.
  if (const int signal = watch.end(); signal != 0 && closed == midiOk)
    complain("%s came too late to discard anything: the output was complete", interruptName(signal));
  return result;
}
