// The tune playback on a recording output: what is sent, when, and what is
// printed and returned when things fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "atomic_file.h"
#include "console.h"
#include "error_text.h"
#include "events.h"
#include "note_string_check.h"
#include "playback.h"
#include "recording_output.h"
#include "run_driver.h"
#include "test_support.h"

namespace {

// The outcome of one run. The output writes into `recording` by reference, so a `Played` has to
// outlive the output that was opened on it.
struct Played {
  int result;
  std::string printed;
  Recording recording;
};

// Plays on a recording output in virtual time; `setUp` may adjust the output.
Played play(const std::string& noteString, int noOfNotes,
            const std::function<void(RecordingOutput&)>& setUp = {}) {
  Played played;
  // `tempo` is a global that other tests may have left at another value. At 50, a note of length 4
  // lasts 100 units, and the unit numbers expected below rest on that.
  tempo = 50;
  played.printed = capturedConsole([&] {
    played.result = playNoteString(noteString, noOfNotes, [&] {
      auto output = std::make_unique<RecordingOutput>(played.recording, false);
      // Adjusted before it is adopted, since ownership moves into the handle on the next line and
      // `output` is null from then on.
      if (setUp) setUp(*output);
      return adoptOutput(std::move(output));
    });
  });
  return played;
}

// Packs a message as the recording holds it: status in the low byte, then note, then velocity, so
// noteOn(40, 127) is 0x7F2890. Velocity 0 makes it the release of that note.
constexpr std::uint32_t noteOn(int note, int velocity) {
  return 0x90u | static_cast<std::uint32_t>(note) << 8 | static_cast<std::uint32_t>(velocity) << 16;
}

}  // namespace

TEST(Playback, SendsProgramThenEveryEventAtItsTime) {
  const Played p = play(builtInTune, builtInTuneNotes);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.printed,
            "Generating MIDI output for 26 notes...Done!\n"
            "Playing MIDI Sequence...Complete!\n"
            "Closing MIDI Device...Complete!\n");
  // One program change, then a strike and a release for each of the 26 notes: 1 + 2 * 26 = 53.
  ASSERT_EQ(p.recording.messages.size(), 53u);
  // Status 0xC0 in the low byte, a program change on the first channel, with data byte 0x18 above
  // it.
  EXPECT_EQ(p.recording.messages[0].message, 0x18C0u);
  EXPECT_EQ(p.recording.messages[1].message, noteOn(40, 127));
  EXPECT_EQ(p.recording.messages[1].unit, 0u);
  EXPECT_EQ(p.recording.messages[3].message, noteOn(40, 0));
  EXPECT_EQ(p.recording.messages[3].unit, 25u);
  EXPECT_EQ(p.recording.messages[4].unit, 50u);
  EXPECT_EQ(p.recording.messages.back().message, noteOn(48, 0));
  EXPECT_EQ(p.recording.messages.back().unit, 850u);
  EXPECT_TRUE(p.recording.finished);
}

TEST(Playback, ProgressShowsBeforeTheStepThatFollows) {
  // The messages go into a fully buffered file; what another reader of the
  // file sees when the first note goes out is what a terminal would show.
  std::FILE* capture = std::tmpfile();
  std::string shownAtFirstNote;
  consoleOut = capture;
  Recording recording;
  playNoteString("C 4", 1, [&] {
    auto output = std::make_unique<RecordingOutput>(recording, false);
    output->beforeSend = [&](std::size_t index) -> MidiResult {
      // Index 0 is the program change, so index 1 is the first strike; the hook runs before that
      // message is sent.
      if (index == 1) {
        char text[256] = {};
        // Reads through the descriptor, past the stream's buffer, so only flushed text is seen.
        // pread leaves the file offset alone; a seek and read would move the place where the
        // stream writes next.
        const auto got = ::pread(fileno(capture), text, sizeof text - 1, 0);
        // A failed read gives -1, which as a size would be enormous; it counts as no text, and the
        // comparison below then fails.
        shownAtFirstNote.assign(text, got > 0 ? static_cast<std::size_t>(got) : 0);
      }
      return midiOk;
    };
    return adoptOutput(std::move(output));
  });
  // Restored before the file is closed, or the next console output would go to a closed stream.
  consoleOut = stdout;
  std::fclose(capture);
  EXPECT_EQ(shownAtFirstNote, "Generating MIDI output for 1 notes...Done!\nPlaying MIDI Sequence...");
}

TEST(Playback, OneNoteIsTwoMessagesAfterTheProgram) {
  const Played p = play("A 4", 1);
  ASSERT_EQ(p.recording.messages.size(), 3u);
  EXPECT_EQ(p.recording.messages[1].message, noteOn(69, 127));
  EXPECT_EQ(p.recording.messages[2].message, noteOn(69, 0));
  EXPECT_EQ(p.recording.messages[2].unit, 100u);
}

TEST(Playback, NothingHappensForNoNotes) {
  for (int count : {0, -5}) {
    const Played p = play("C 4", count);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.printed, "");
    EXPECT_TRUE(p.recording.messages.empty());
  }
}

TEST(Playback, FailedSendsAreReportedAndPlayingGoesOn) {
  // The indexes count messages: 0 is the program change, 1 and 2 strike and release C, 3 and 4
  // strike and release D. So the failures hit the program change and the release of C.
  const Played p = play("C 4D 4", 2, [](RecordingOutput& out) {
    out.beforeSend = [](std::size_t index) -> MidiResult {
      if (index == 0) return failWith(midiError, "The program change did not go out");
      if (index == 2) return failWith(midiNoDevice, "The synth has gone");
      return midiOk;
    };
  });
  EXPECT_EQ(p.result, 1);  // the first failure
  // All 1 + 2 * 2 messages are recorded, the two refused ones included: a failure does not stop
  // those after it.
  EXPECT_EQ(p.recording.messages.size(), 5u);
  EXPECT_EQ(p.printed,
            "Generating MIDI output for 2 notes...Done!\n"
            "The program change did not go out\r\n"
            "Playing MIDI Sequence...The synth has gone\r\n"
            "Complete!\n"
            "Closing MIDI Device...Complete!\n");
}

TEST(Playback, FailedOpenIsReportedWithItsCode) {
  // Calls playNoteString directly, because the opener here returns a failure and no output at all.
  // With nothing opened, the expected text has no playing or closing line.
  Played p;
  p.printed = capturedConsole([&] {
    p.result = playNoteString("C 4", 1,
                              [] { return OpenedOutput{failWith(midiAllocated, "Cannot open 128:0 - busy")}; });
  });
  EXPECT_EQ(p.result, 4);
  EXPECT_EQ(p.printed,
            "Generating MIDI output for 1 notes...Done!\n"
            "Error opening the default MIDI Out device!\r\n"
            "Cannot open 128:0 - busy\r\n");
}

TEST(Playback, FailedFinishIsAFailure) {
  const Played p = play("C 4", 1, [](RecordingOutput& out) {
    // The failure is registered while the output is being opened, long before finish returns it;
    // its text must still be found by its code at the end of the run.
    out.finishResult = failWith(midiError, "Cannot write tune.mid - No space left on device");
  });
  EXPECT_EQ(p.result, 1);
  // Were the closing line missing, find would give npos and substr would throw, which also fails
  // the test.
  EXPECT_EQ(p.printed.substr(p.printed.find("Closing")),
            "Closing MIDI Device...Cannot write tune.mid - No space left on device\r\n");
}

TEST(Playback, RejectedNoteStringOpensNothing) {
  bool opened = false;
  int result = 0;
  const std::string printed = capturedConsole([&] {
    result = playNoteString("C 4x 4", 2, [&] {
      // The note string has to be checked before the opener is called, so this flag must stay
      // false.
      opened = true;
      return OpenedOutput{midiError};
    });
  });
  EXPECT_EQ(printed, "");  // not even the generation line
  EXPECT_EQ(result, noteStringRejected);
  EXPECT_FALSE(opened);
}

TEST(Playback, InterruptReleasesEverySoundingNote) {
  // The signal arrives while the second note of a three-note chord is struck.
  const Played p = play("Ch3C 4E 4G 4", 3, [](RecordingOutput& out) {
    out.beforeSend = [](std::size_t index) -> MidiResult {
      // raise returns only after the handler has run, so the signal is already pending when this
      // strike goes out. The strike of E is still sent, and the playback stops after it.
      if (index == 2) std::raise(SIGINT);
      return midiOk;
    };
  });
  EXPECT_EQ(p.result, 128 + SIGINT);
  EXPECT_TRUE(p.recording.abandoned);
  EXPECT_FALSE(p.recording.finished);
  // The program change, the strikes of C and E, and their two releases. G was never struck, so it
  // gets no release.
  ASSERT_EQ(p.recording.messages.size(), 5u);
  EXPECT_EQ(p.recording.messages[3].message, noteOn(60, 0));
  EXPECT_EQ(p.recording.messages[4].message, noteOn(64, 0));
  EXPECT_EQ(p.printed.substr(p.printed.find("Playing")),
            "Playing MIDI Sequence...Interrupted!\nClosing MIDI Device...Complete!\n");
}

TEST(Playback, InterruptedMidiFileLeavesNothingBehind) {
  const ScratchDir dir;
  const std::string path = dir / "tune.mid";
  // An earlier file under the same name, which an interrupted run must leave as it was.
  std::ofstream(path) << "old";
  int result = 0;
  capturedConsole([&] {
    result = playNoteString("C 4D 4", 2, [&] {
      OpenedOutput opened = openNamedOutput(path);
      // The output is open but no note has been sent. The playback must already be watching for
      // signals when it calls the opener, or SIGTERM would end the test process.
      std::raise(SIGTERM);
      return opened;
    });
  });
  EXPECT_EQ(result, 128 + SIGTERM);
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "old");
  // The directory listing also shows that no temporary file stays beside the old one.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"tune.mid"});
}

// An output whose handle goes unclosed (an early return, a caller's fault)
// is abandoned with it: the note it struck is released, nothing is finished,
// and a file it was writing is not kept.
TEST(Playback, AnOutputLetGoUnclosedIsAbandoned) {
  // Declared outside the block, since the output still writes the release into it while the handle
  // is being destroyed.
  Recording recording;
  {
    OpenedOutput opened = adoptOutput(std::make_unique<RecordingOutput>(recording, false));
    ASSERT_EQ(opened.result, midiOk);
    startPlaybackClock(*opened.out);
    ASSERT_EQ(sendShortMessage(*opened.out, 0x90, 60, 100), midiOk);
  }
  EXPECT_TRUE(recording.abandoned);
  EXPECT_FALSE(recording.finished);
  // No program change here, as playNoteString is not involved: just the strike above and the
  // release that abandoning adds.
  ASSERT_EQ(recording.messages.size(), 2u);
  EXPECT_EQ(recording.messages[1].message, noteOn(60, 0));

  const ScratchDir dir;
  {
    OpenedOutput opened = openNamedOutput(dir / "tune.mid");
    ASSERT_EQ(opened.result, midiOk);
    startPlaybackClock(*opened.out);
    ASSERT_EQ(sendShortMessage(*opened.out, 0x90, 60, 100), midiOk);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// The interruption of one run is forgotten when it ends: a file written
// afterwards, within a playback or not, is put in place.
TEST(Playback, AnInterruptionEndsWithItsRun) {
  const ScratchDir dir;
  int result = 0;
  capturedConsole([&] {
    result = playNoteString("C 4", 1, [&] {
      // Raised before the file is even opened, so first.mid must not appear in the listing at the
      // end.
      std::raise(SIGTERM);
      return openNamedOutput(dir / "first.mid");
    });
  });
  EXPECT_EQ(result, 128 + SIGTERM);
  AtomicFile file;
  ASSERT_EQ(file.create(dir / "later.txt"), midiOk);
  // The 5 is the length of "later" in bytes.
  ASSERT_EQ(file.complete("later", 5), midiOk);
  // This would fail if the SIGTERM of the finished run still counted as pending.
  EXPECT_EQ(file.putInPlace(), midiOk);
  capturedConsole([&] {
    result = playNoteString("C 4", 1, [&] { return openNamedOutput(dir / "next.mid"); });
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"later.txt", "next.mid"}));
}

TEST(ErrorText, LooksUpLikeThePlatformDoes) {
  char text[120];
  EXPECT_EQ(midiErrorText(midiNoDevice, nullptr, 10), midiInvalidParameter);
  EXPECT_EQ(midiErrorText(midiNoDevice, text, 0), midiInvalidParameter);
  EXPECT_EQ(midiErrorText(12345, text, sizeof text), midiBadErrorNumber);
  // Forgets the texts recorded by failWith, so that the lookup below gives the general text for
  // the code.
  clearFailures();
  EXPECT_EQ(midiErrorText(midiNoDevice, text, sizeof text), midiOk);
  EXPECT_STREQ(text, "There is no MIDI output device.");
  // A long text is cut to the buffer, and the report names it in full on stderr.
  failWith(midiError, std::string(200, 'x'));
  EXPECT_EQ(midiErrorText(midiError, text, sizeof text), midiOk);
  // The buffer of 120 holds 119 characters and the terminating null.
  EXPECT_EQ(std::string(text), std::string(119, 'x'));
  const std::string printed = capturedConsole([] {
    // A code without a text still prints a line of its own, where midiErrorText returns
    // midiBadErrorNumber.
    reportMidiError(12345);
    reportMidiError(midiError);
  });
  EXPECT_EQ(printed, "Strange error number returned!\r\n" + std::string(119, 'x') + "\r\n");
  // Failures are kept between calls, so the long text is dropped here before other tests look up
  // midiError.
  clearFailures();
}
