// The built program, run as a user runs it: its exact output, its exit
// status, and what it leaves on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "test_support.h"
#include "user_hints.h"

namespace {

// The closing parenthesis follows the last newline, so whatever the program prints next, such as
// "Exiting, Code 0", continues on that row. Expected outputs are therefore built by plain
// concatenation.
const std::string usage =
    "Correct Usage: Plinkotone [noteString] [noOfNotes]?[tempoFactor]\n"
    "noteString of the form NPONPONPO...NPO, N-Note (A-G), P-Pitch(' '/'#'), O-Octave(0-9.\n)";
// What the usage text is followed by on standard error.
const std::string onwards =
    "plinkotone: version " PLINKOTONE_VERSION_FOR_TESTS "\n"
    "plinkotone: the manual: man " PLINKOTONE_BUILT_MANUAL "\n"
    "plinkotone: the outputs this machine has: PLINKOTONE_OUTPUT=list plinkotone (help: also the settings)\n";
// What a run that really plays prints between generating and exiting. The cases that play nothing
// leave it out.
const std::string played =
    "Playing MIDI Sequence...Complete!\n"
    "Closing MIDI Device...Complete!\n";

// Reads the whole file unchanged. A file that cannot be opened gives an empty string rather than
// an error, so callers compare the content or check the size.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Compares both streams in full with the expected text, so an extra line or a changed space fails.
// Every case here ends with status 0, even those that only show the usage.
TEST(CommandLine, PrintsExactlyWhatItDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // Empty by default: a case that names no error text demands silence on standard error.
    std::string err{};
  };
  // One argument alone, or four, brings the usage. A tempo factor of 0, below 0 or not a number is
  // reported and the tune still plays. A count of 0, below 0 or not a number ends the run before
  // the notes are looked at: "x" is no complete token, yet with count -1 it is not rejected.
  const Case cases[] = {
      {{}, "No Args Supplied, Runing Default Tune...\nGenerating MIDI output for 26 notes...Done!\n" + played +
               "Exiting, Code 0\n"},
      {{"C 4"}, usage + "Exiting, Code 0\n", onwards},
      {{"--help"}, usage + "Exiting, Code 0\n", onwards},
      {{"--version"}, usage + "Exiting, Code 0\n", onwards},
      {{"C 4", "1", "1", "extra"}, usage + "Exiting, Code 0\n", onwards},
      {{"F#2G 2C 3", "3"}, "Generating MIDI output for 3 notes...Done!\n" + played + "Exiting, Code 0\n"},
      {{"F#2G 2C 3", "3", "2"}, "Generating MIDI output for 3 notes...Done!\n" + played + "Exiting, Code 0\n"},
      {{"C 4", "1", "0"}, "tempoFactor must be > 0, using default tempo.\nGenerating MIDI output for 1 notes...Done!\n" +
                               played + "Exiting, Code 0\n"},
      {{"C 4", "1", "-3"}, "tempoFactor must be > 0, using default tempo.\nGenerating MIDI output for 1 notes...Done!\n" +
                                played + "Exiting, Code 0\n"},
      {{"C 4", "1", "fast"}, "tempoFactor must be > 0, using default tempo.\nGenerating MIDI output for 1 notes...Done!\n" +
                                  played + "Exiting, Code 0\n"},
      {{"C 4", "0"}, "Exiting, Code 0\n"},
      {{"C 4", "none"}, "Exiting, Code 0\n"},
      {{"x", "-1"}, "Exiting, Code 0\n"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, with a MIDI file as the output, so that the run needs no
    // sound device and finds nothing left by the case before.
    const ScratchDir dir;
    const ProgramRun run = runProgram(c.args, {{"PLINKOTONE_OUTPUT", dir / "t.mid"}});
    std::string line;
    // The arguments in brackets, to tell from a failure message which case it was.
    for (const auto& a : c.args) line += "[" + a + "] ";
    EXPECT_EQ(run.out, c.out) << line;
    EXPECT_EQ(run.status, 0) << line;
    EXPECT_EQ(run.err, c.err) << line;
  }
}

TEST(CommandLine, TempoFactorSetsTheTimesInTheFile) {
  // The MIDI file's last delta times show the tempo: 25 for factor 2, 0 for 51.
  struct Case {
    const char* factor;
    char lastDelay;
  };
  // The delay is not simply 100 divided by the factor and rounded down: factor 3 gives 32 rather
  // than 33, and factor 51 gives 0 rather than 1.
  for (const Case& c : {Case{"1", 100}, Case{"2", 50}, Case{"3", 32}, Case{"51", 0}}) {
    const ScratchDir dir;
    ASSERT_EQ(runProgram({"C 4", "1", c.factor}, {{"PLINKOTONE_OUTPUT", dir / "t.mid"}}).status, 0);
    const std::string bytes = fileBytes(dir / "t.mid");
    // ... delay 90 3C 00, then 00 FF 2F 00 (end of track)
    ASSERT_GE(bytes.size(), 8u);
    // The file ends with the delay, three bytes of the note's release and four of the end of
    // track, which puts the delay eighth from the end. It is a single byte because MIDI writes
    // delta times below 128 in one.
    EXPECT_EQ(bytes[bytes.size() - 8], c.lastDelay) << c.factor;
  }
}

TEST(CommandLine, PlaysTheLongestArgumentLinuxPasses) {
  // One argument may hold 128 KiB with its terminating zero.
  std::string longest;
  while (longest.size() + 3 < 128 * 1024) longest += "C#4";
  // The loop stops at 131070 characters, which with the terminating zero is 131071 of the 131072
  // bytes allowed. At three characters a note that makes 43690 notes.
  const std::string count = std::to_string(longest.size() / 3);
  const ScratchDir dir;
  // Factor 51 already brings the delay down to 0, so at 60 each delta time takes one byte. The
  // size expected below relies on that, counting four bytes for each event.
  const ProgramRun run = runProgram({longest, count, "60"}, {{"PLINKOTONE_OUTPUT", dir / "t.mid"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Generating MIDI output for " + count + " notes...Done!\n" + played + "Exiting, Code 0\n");
  // Header, tempo, program change, two 4-byte events per note, end of track.
  EXPECT_EQ(fileBytes(dir / "t.mid").size(), 22u + 7u + 3u + 8u * (longest.size() / 3) + 4u);
}

TEST(CommandLine, RejectsBadNoteStringsCleanly) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Columns count from 1 and a token is three wide, so token 2 covers columns 4 to 6. "B 9" is one
  // octave scale past the range: with C 4 as 60, it comes to (9 + 1) x 12 + 11 = 131.
  const Case cases[] = {
      {{"C 4d 4", "2"}, "token 2 (columns 4-6) \"d 4\": 'd' is not a note letter"},
      {{"Ch0C 4", "1"}, "token 1 (columns 1-3) \"Ch0\": a chord marker needs a count digit 1 to 9"},
      {{"C 4D 4", "5"}, "5 notes were asked for, but the string holds only 2"},
      {{"C 4D", "2"}, "has no complete token 2 (columns 4-6)"},
      {{"Ch3C 4D 4E 4", "2"}, "the chord of 3 notes starts at note 1 and reaches past note 2"},
      {{"B 9", "1", "2"}, "\"B 9\": MIDI note 131 is above 127"},
  };
  for (const Case& c : cases) {
    const ScratchDir dir;
    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before the program starts.
    std::ofstream(dir / "t.mid") << "old tune";
    const ProgramRun run = runProgram(c.args, {{"PLINKOTONE_OUTPUT", dir / "t.mid"}});
    EXPECT_EQ(run.status, 100) << c.message;
    EXPECT_EQ(run.out, "Exiting, Code 100\n") << c.message;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test of the prefix.
    EXPECT_EQ(run.err.rfind("plinkotone: note string rejected: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(fileBytes(dir / "t.mid"), "old tune");
    // The earlier file keeps its content and has no new neighbour, so a rejected string leaves no
    // partial or temporary file either.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.mid"});
  }
}

TEST(CommandLine, OutputThatCannotBeOpenedIsAFailure) {
  const ScratchDir dir;
  // Each failure is said on standard error as well, whatever its length, so
  // that a caller who keeps standard output (or discards it) still sees why;
  // and no library speaks for itself there.
  const std::string longName = dir / (std::string(150, 'n') + "/t.mid");
  struct Case {
    std::string output;
    std::map<std::string, std::string> env;
    int status;
    std::string explanation;  // on standard output, cut to 119 characters
    std::string said;         // on standard error
  };
  // The statuses are the result codes: 1 (midiError) for a file that cannot be created, 2
  // (midiBadDeviceId) for a name that matches no output, 6 (midiNoDriver) for a server or
  // SoundFont that cannot be had.
  std::vector<Case> cases = {
      {dir / "missing/t.mid", {}, 1, "Cannot create " + (dir / "missing/t.mid") + " - No such file or directory\r\n",
       "plinkotone: Cannot create " + (dir / "missing/t.mid") + " - No such file or directory\n"},
      {longName, {}, 1, ("Cannot create " + longName).substr(0, 119) + "\r\n",
       "plinkotone: Cannot create " + longName + " - No such file or directory\n"},
      {"tune.mp3", {}, 2, "PLINKOTONE_OUTPUT=tune.mp3 names no output of this build",
       "plinkotone: PLINKOTONE_OUTPUT=tune.mp3 names no output of this build.\n"
       "plinkotone: To list the outputs there are: PLINKOTONE_OUTPUT=list\n"},
      {"jack:nope", {{"JACK_DEFAULT_SERVER", "plinkotone-test-nowhere"}}, 6,
       "JACK: no server \"plinkotone-test-nowhere\" is running (none is ever started)\r\n",
       "plinkotone: JACK: no server \"plinkotone-test-nowhere\" is running (none is ever started)\n"},
      {dir / "t.wav", {{"PLINKOTONE_SOUNDFONT", "/etc/passwd"}}, 6,
       "Cannot use /etc/passwd - not a SoundFont (.sf2) file\r\n",
       "plinkotone: Cannot use /etc/passwd - not a SoundFont (.sf2) file\n"},
      {dir / "t.wav", {{"PLINKOTONE_SOUNDFONT", dir / "none.sf2"}}, 6, "No SoundFont at " + (dir / "none.sf2"),
       "plinkotone: built-in synthesizer: no SoundFont at " + (dir / "none.sf2") + "\n"
       "plinkotone:   install one (apt-get install timgm6mb-soundfont) or name one with PLINKOTONE_SOUNDFONT\n"},
  };
  // This message appears only where the device is absent, so the case is added only on such
  // machines.
  if (!std::filesystem::exists("/dev/snd/seq"))
    cases.push_back({"128:0", {}, 6, "ALSA sequencer: /dev/snd/seq is missing (no sequencer in this kernel)\r\n",
                     "plinkotone: ALSA sequencer: /dev/snd/seq is missing (no sequencer in this kernel)\n"});
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env["PLINKOTONE_OUTPUT"] = c.output;
    const ProgramRun run = runProgram({"C 4", "1"}, env);
    EXPECT_EQ(run.status, c.status) << c.output;
    const std::string head = "Generating MIDI output for 1 notes...Done!\nError opening the default MIDI Out device!\r\n";
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    EXPECT_NE(run.out.find(c.explanation), std::string::npos) << run.out;
    // The last 16 characters are "Exiting, Code ", one digit and the newline. A case with a status
    // of two digits would need a longer tail.
    EXPECT_EQ(run.out.substr(run.out.size() - 16), "Exiting, Code " + std::to_string(c.status) + "\n");
    EXPECT_EQ(run.err, c.said) << c.output;
  }
  // The directory is shared by all the cases, so this one check covers them all: no failed opening
  // leaves a file behind, the WAV outputs included.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(CommandLine, ABrokenSoundFontIsOneLineOfOurs) {
  // A SoundFont cut short: FluidSynth's reason, on one line of the program's,
  // and nothing of GLib's (libinstpatch reports through it).
  const ScratchDir dir;
  const std::string whole = fileBytes("/usr/share/sounds/sf2/TimGM6mb.sf2");
  // A missing SoundFont reads as an empty string, so this check also skips the test where the
  // package is not installed.
  if (whole.size() < 3000) GTEST_SKIP() << "no TimGM6mb.sf2 (timgm6mb-soundfont)";
  std::ofstream(dir / "cut.sf2", std::ios::binary) << whole.substr(0, 3000);
  const ProgramRun run = runProgram({"C 4", "1"}, {{"PLINKOTONE_OUTPUT", dir / "t.wav"},
                                                   {"PLINKOTONE_SOUNDFONT", dir / "cut.sf2"}});
  EXPECT_EQ(run.status, 6);
  const std::string said = "plinkotone: Cannot load SoundFont " + (dir / "cut.sf2") + " - ";
  EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
  // The added 1 is the newline: the line must hold at least one character of reason after the
  // prefix.
  EXPECT_GT(run.err.size(), said.size() + 1) << "with FluidSynth's reason";
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
  // Only the SoundFont written above remains, so no WAV file was begun.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"cut.sf2"});
}

TEST(CommandLine, ListsTheOutputsAndPlaysNothing) {
  // Standard output keeps the program's messages (the tune is generated, then
  // nothing is opened); the list goes to standard error.
  for (const std::string choice : {"list", "help"}) {
    const ScratchDir dir;
    const ProgramRun run = runProgram({}, {{"PLINKOTONE_OUTPUT", choice}, {"ALSA_OUTPUT_PORTS", ""}});
    EXPECT_EQ(run.status, 0) << choice;
    EXPECT_EQ(run.out, "No Args Supplied, Runing Default Tune...\nGenerating MIDI output for 26 notes...Done!\n"
                       "Exiting, Code 0\n");
    for (const char* kind : {"tune.mid", "tune.svg", "tune.txt", "tune.csv", "tune.wav", "built-in synthesizer"})
      EXPECT_NE(run.err.find(kind), std::string::npos) << choice << ": " << kind << "\n" << run.err;
    // Both words list the outputs, but the settings belong to "help" alone. Comparing with the
    // choice checks both sides: present for "help", absent for "list".
    const bool settings = run.err.find("PLINKOTONE_SOUNDFONT") != std::string::npos;
    EXPECT_EQ(settings, choice == "help") << run.err;
    EXPECT_EQ(run.err.find("JACK_DEFAULT_SERVER") != std::string::npos, choice == "help") << run.err;
  }
}

TEST(CommandLine, PointsToTheManualWhereItRuns) {
  // From its build tree, the page built beside it; installed, the one man
  // finds.
  ASSERT_TRUE(std::filesystem::is_regular_file(PLINKOTONE_BUILT_MANUAL));
  // Two separate trees, so that the page in one cannot be found from the program in the other.
  const ScratchDir built, installedTree;
  std::filesystem::create_directories(built.path / "app");
  std::filesystem::create_directories(built.path / "doc");
  // The program is copied because the answer depends on where it runs from: app/ with doc/ beside
  // it stands for a build tree, usr/bin without one for an installation.
  std::filesystem::copy_file(builtProgram(), built.path / "app/plinkotone");
  std::ofstream(built / "doc/plinkotone.1") << ".TH PLINKOTONE 1\n";
  std::filesystem::create_directories(installedTree.path / "usr/bin");
  std::filesystem::copy_file(builtProgram(), installedTree.path / "usr/bin/plinkotone");
  const std::string pointer = "plinkotone: the manual: man ";
  const std::string beside = runProgram({"C 4"}, {}, {"PLINKOTONE_OUTPUT"}, built / "app/plinkotone").err;
  EXPECT_NE(beside.find(pointer + (built / "doc/plinkotone.1") + "\n"), std::string::npos) << beside;
  const std::string installed =
      runProgram({"C 4"}, {}, {"PLINKOTONE_OUTPUT"}, installedTree / "usr/bin/plinkotone").err;
  // The newline right after the name matters: it shows that the bare page name is given, with no
  // path or suffix.
  EXPECT_NE(installed.find(pointer + "plinkotone\n"), std::string::npos) << installed;
}

TEST(OutputChoice, DoubleQuotesAroundTheValueAreNotPartOfIt) {
  struct Case {
    const char* value;
    const char* meant;
  };
  // Only a pair that encloses the whole value goes, and only one pair: two quotes at each end
  // leave one at each. A lone quote, a quote at one end and quotes inside the value stay as they
  // are.
  const Case cases[] = {
      {"\"USB MIDI\"", "USB MIDI"}, {"\"t.mid\"", "t.mid"},   {"t.mid", "t.mid"},
      {"\"\"", ""},                 {"\"", "\""},             {"\"half", "\"half"},
      {"half\"", "half\""},         {"a \"b\" c", "a \"b\" c"}, {"\"\"twice\"\"", "\"twice\""},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutQuotes(c.value), c.meant) << c.value;
}

TEST(OutputChoice, AQuotedFileNameWritesThatFile) {
  const ScratchDir dir;
  // The quotes are part of the value handed over, as no shell is there to remove them. The plain
  // name found in the directory afterwards shows that the program did.
  const ProgramRun run = runProgram({"C 4", "1"}, {{"PLINKOTONE_OUTPUT", "\"" + (dir / "t.mid") + "\""}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.mid"});
}
