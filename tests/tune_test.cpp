// Note numbering, decimal reading, event generation and the note-string check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "decimal.h"
#include "events.h"
#include "note_string_check.h"
#include "note_table.h"
#include "note_tokens.h"
#include "run_driver.h"
#include "test_support.h"

namespace {

struct Generated {
  std::vector<NoteEvent> events;  // with the end marker
  std::string printed;
};

// Runs the steps in the order generation needs: tempo and note table first, then the check, then
// the events. The tempo is shared state and stays set after the return, which the comparison with
// tuneShape relies on, as that takes no tempo argument.
Generated generate(const std::string& noteString, int noOfNotes, int tempoUnits = 50) {
  tempo = tempoUnits;
  buildNoteTable();
  std::string problem;
  EXPECT_EQ(checkNoteString(noteString, noOfNotes, problem), 0) << problem;
  Generated result;
  // Each note takes two events, a strike and a release, and one more slot holds the end marker: 26
  // notes give 53. Slots start as zeros.
  result.events.assign(static_cast<std::size_t>(eventCount(noOfNotes)) + 1, NoteEvent{0, 0, 0, 0});
  result.printed = capturedConsole([&] { generateEvents(noteString, noOfNotes, result.events.data()); });
  return result;
}

// Turns events into plain integers in the order delay, status, key, velocity, so that whole lists
// can be compared with one expectation.
std::vector<std::vector<int>> bytesOf(const std::vector<NoteEvent>& events) {
  std::vector<std::vector<int>> out;
  for (const NoteEvent& e : events) out.push_back({e.delay, e.status, e.data1, e.data2});
  return out;
}

// The walk in one word a token: "n2" note 2, "/c1" in chord 1, "!" ends the
// tune, "?" no note letter; "ch3" a chord marker of 3 notes, ">" reaching
// past the last note; "missing@4/3" token 4 incomplete after 3 notes.
std::string walked(std::string_view noteString, int noOfNotes) {
  std::string out;
  NoteTokens tokens(noteString, noOfNotes);
  for (NoteToken t; tokens.next(t);) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case NoteToken::Kind::note:
        out += "n" + std::to_string(t.note);
        if (t.chord != 0) out += "/c" + std::to_string(t.chord);
        if (t.semitone < 0) out += '?';
        break;
      case NoteToken::Kind::chordMarker:
        out += "ch" + std::to_string(t.count);
        if (t.reachesPast) out += '>';
        break;
      case NoteToken::Kind::missing:
        out += "missing@" + std::to_string(t.index) + "/" + std::to_string(t.note);
        break;
    }
    if (t.endsTune) out += '!';
  }
  // The number read shows how far the walk went into the string. A walk that yields nothing gives
  // just " (0 read)", with its leading space.
  return out + " (" + std::to_string(tokens.tokensRead()) + " read)";
}

}  // namespace

// Tokens are three characters long, and a chord marker is a token but not a note. "C 4Ch2E 2B 2"
// with 3 notes is therefore 4 tokens, and the end flag is on from the marker onwards because its
// chord holds the last note. Token numbers in "missing" count from 0: "C 4D 4" has tokens 0 and 1,
// so a third note gives missing@2/2.
TEST(NoteTokens, ReadsOnlyTheTokensOfTheNotesAskedFor) {
  struct Case {
    const char* noteString;
    int count;
    const char* walk;
  };
  const Case cases[] = {
      {"C 4Ch2E 2B 2", 3, "n0 ch2! n1/c1! n2/c1! (4 read)"},
      {"Ch1C 4Ch1D 4", 2, "ch1 n0/c1 ch1! n1/c2! (4 read)"},
      {"Ch2Ch5E 2", 2, "ch2! n0/c1! n1/c1! (3 read)"},  // "Ch" inside a chord is a note
      {"CH4", 1, "n0! (1 read)"},
      {"G 9C 4zz", 2, "n0 n1! (2 read)"},
      {"C 4D 4E 4", 2, "n0 n1! (2 read)"},
      {"C 4D 4", 3, "n0 n1 missing@2/2 (2 read)"},
      {"Ch2E 2B", 2, "ch2! n0/c1! missing@2/1 (2 read)"},
      // The walk ends at what cannot be read further.
      {"Ch0E 2", 1, "ch0 (1 read)"},
      {"Ch3C 4E 4", 2, "ch3> (1 read)"},
      {"H 4C 4", 2, "n0? (1 read)"},
      {"C 4", 0, " (0 read)"},
      {"C 4", -1, " (0 read)"},
  };
  for (const Case& c : cases) EXPECT_EQ(walked(c.noteString, c.count), c.walk) << c.noteString << ", " << c.count;
}

// Works out each note's strike and release times a second way, by replaying the generated events,
// and expects tuneShape to agree.
TEST(TuneShape, ChordsTokensAndTheTimesOfTheGeneratedEvents) {
  struct Case {
    const char* noteString;
    int count;
    int tempo;
  };
  // The cases include a chord that strikes one key twice, the largest chord (9 notes), tempo 0,
  // where all times coincide, and characters after the last note.
  const Case cases[] = {{builtInTune, builtInTuneNotes, 50}, {"Ch3C 4E 4G 4A 4", 4, 1}, {"Ch2C 4C 4C 4", 3, 7},
                        {"C 4Ch2E 4G 4", 3, 0},           {"Ch9C 1D 1E 1F 1G 1A 1B 1C 2D 2", 9, 50},
                        {"F#2G 2C 3xyz", 3, 3}};
  for (const Case& c : cases) {
    const Generated g = generate(c.noteString, c.count, c.tempo);
    const TuneShape shape = tuneShape(c.noteString, c.count);
    // Replaying the events, a release ends the earliest sounding strike of its key.
    std::vector<SoundingNote> replayed;
    // One list of sounding strikes for each of the 128 MIDI keys, holding indexes into replayed,
    // oldest first.
    std::vector<std::vector<std::size_t>> sounding(128);
    std::uint64_t unit = 0;
    for (const NoteEvent& e : g.events) {
      if (e.status == 0) break;
      // Delays are relative to the event before, so the running sum is the event's time and, after
      // the last one, the tune's length.
      unit += e.delay;
      std::vector<std::size_t>& key = sounding[e.data1];
      // A strike and a release share the Note On status; velocity 0 marks the release.
      if (e.data2 != 0) {
        key.push_back(replayed.size());
        // The release time of 0 is a placeholder until the matching release is met.
        replayed.push_back({e.data1, unit, 0});
      } else {
        replayed[key.front()].released = unit;
        key.erase(key.begin());
      }
    }
    // The sizes must match before the loop below, which uses one index for both lists.
    ASSERT_EQ(shape.notes.size(), replayed.size()) << c.noteString;
    for (std::size_t n = 0; n < replayed.size(); ++n) {
      EXPECT_EQ(shape.notes[n].key, replayed[n].key) << c.noteString << " note " << n;
      EXPECT_EQ(shape.notes[n].struck, replayed[n].struck) << c.noteString << " note " << n;
      EXPECT_EQ(shape.notes[n].released, replayed[n].released) << c.noteString << " note " << n;
    }
    EXPECT_EQ(shape.length, unit) << c.noteString;
  }
  const TuneShape riff = tuneShape(builtInTune, builtInTuneNotes);
  // 26 notes and 10 chord markers. In the list below, chords count from 1 and 0 means a note
  // outside a chord.
  EXPECT_EQ(riff.tokens, 36);
  EXPECT_EQ(riff.chordOfNote,
            (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 0, 0, 0, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 0, 0, 0}));
  // One marker and three notes; the "xyz" after them is not counted.
  EXPECT_EQ(tuneShape("C 4Ch2E 4G 4xyz", 3).tokens, 4);
}

// The table is indexed by semitone, then octave, and holds 12 * (octave + 1) + semitone: A4 is 12
// * 5 + 9 = 69.
TEST(NoteTable, NumbersFollowMidiKeyNumbers) {
  buildNoteTable();
  EXPECT_EQ(noteTable[0][0], 12);   // C0
  EXPECT_EQ(noteTable[0][4], 60);   // C4
  EXPECT_EQ(noteTable[9][4], 69);   // A4
  EXPECT_EQ(noteTable[7][9], 127);  // G9
  // Above MIDI's highest key, 127. The table still holds such numbers; checkNoteString is what
  // refuses them.
  EXPECT_EQ(noteTable[11][9], 131);  // B9
  struct Case {
    const char* token;
    int number;
  };
  // A sharp counts only where there is a black key, so E#4 stays 64 and B#4 stays 71. A "b" is no
  // flat: Bb4 is also 71. For "CX" the third character is the terminating zero, which reads as
  // octave 0 and gives 12.
  for (const Case& c : {Case{"C 4", 60}, Case{"C#4", 61}, Case{"E#4", 64}, Case{"B#4", 71}, Case{"Bb4", 71},
                        Case{"A 4", 69}, Case{"F#2", 42}, Case{"CX", 12}, Case{"G 9", 127}, Case{"D#0", 15}}) {
    EXPECT_EQ(noteNumber(c.token[0], c.token[1], c.token[2]), c.number) << c.token;
  }
}

// Leading white space and one sign are accepted, then digits up to the first other character. With
// no digit right after the sign, as in "- 3", the result is 0, and values beyond int stop at its
// nearest limit.
TEST(Decimal, ReadsLikeTheCommandLineDoes) {
  struct Case {
    const char* text;
    int value;
  };
  for (const Case& c : {Case{"26", 26}, Case{"  \t\n+7x", 7}, Case{"-3", -3}, Case{"abc", 0}, Case{"", 0},
                        Case{"- 3", 0}, Case{"2 5", 2}, Case{"99999999999999", 2147483647},
                        Case{"-99999999999999", -2147483648}}) {
    EXPECT_EQ(readDecimal(c.text), c.value) << '"' << c.text << '"';
  }
}

// The wait sits on the release, so each strike follows the previous release at once. At tempo 50
// (0x32) the last note is held for 100 (0x64).
TEST(Generation, SingleNotesLastTempoAndTheLastTwice) {
  const Generated g = generate("F#2G 2C 3", 3);
  EXPECT_EQ(bytesOf(g.events), (std::vector<std::vector<int>>{{0x00, 0x90, 0x2A, 0x7F},
                                                               {0x32, 0x90, 0x2A, 0x00},
                                                               {0x00, 0x90, 0x2B, 0x7F},
                                                               {0x32, 0x90, 0x2B, 0x00},
                                                               {0x00, 0x90, 0x30, 0x7F},
                                                               {0x64, 0x90, 0x30, 0x00},
                                                               {0, 0, 0, 0}}));
  EXPECT_EQ(g.printed, "Generating MIDI output for 3 notes...Done!\n");
}

// At tempo 50 a two-note chord releases in steps of 25; at the end of the tune both steps double
// to 50. The notes are released in the order they were struck.
TEST(Generation, ChordEndingTheTuneReleasesInOrder) {
  const Generated g = generate("Ch2E 2B 2", 2);
  EXPECT_EQ(bytesOf(g.events), (std::vector<std::vector<int>>{{0x00, 0x90, 0x28, 0x7F},
                                                               {0x00, 0x90, 0x2F, 0x7F},
                                                               {0x32, 0x90, 0x28, 0x00},
                                                               {0x32, 0x90, 0x2F, 0x00},
                                                               {0, 0, 0, 0}}));
}

TEST(Generation, BuiltInRiff) {
  const Generated g = generate(builtInTune, builtInTuneNotes);
  // Stops the test on a wrong size, since the pointers below reach into the list by fixed offsets.
  ASSERT_EQ(g.events.size(), 53u);
  int total = 0;
  for (const NoteEvent& e : g.events) total += e.delay;
  // Each half lasts 5 chords of 2 * 25 plus 3 notes of 50, which is 400; the doubled last note
  // adds 50 more.
  EXPECT_EQ(total, 850);
  EXPECT_EQ(g.printed, "Generating MIDI output for 26 notes...Done!\n");
  // Each half: five E2+B2 chords with step 25, then F#2, G2, C3.
  for (int half = 0; half < 2; ++half) {
    // A half has 13 notes and so 26 events. The chord loop moves e past 20 of them, leaving the 6
    // of the single notes.
    const NoteEvent* e = g.events.data() + 26 * half;
    for (int chord = 0; chord < 5; ++chord, e += 4) {
      EXPECT_EQ(bytesOf({e[0], e[1], e[2], e[3]}),
                (std::vector<std::vector<int>>{{0, 0x90, 40, 127}, {0, 0x90, 47, 127}, {25, 0x90, 40, 0},
                                               {25, 0x90, 47, 0}}));
    }
    EXPECT_EQ(bytesOf({e[0], e[1], e[2], e[3], e[4], e[5]}),
              (std::vector<std::vector<int>>{{0, 0x90, 42, 127}, {50, 0x90, 42, 0}, {0, 0x90, 43, 127},
                                             {50, 0x90, 43, 0}, {0, 0x90, 48, 127},
                                             {half == 0 ? 50 : 100, 0x90, 48, 0}}));
  }
  EXPECT_EQ(g.events.back().status, 0);
}

TEST(Generation, EdgeCasesOfTempoAndTokens) {
  // With tempo 1 a three-note chord has step 0.
  Generated g = generate("Ch3C 4E 4G 4A 4", 4, 1);
  // Events 0 to 2 are the chord's strikes and 3 to 5 its releases.
  for (int k = 3; k < 6; ++k) EXPECT_EQ(g.events[static_cast<std::size_t>(k)].delay, 0) << k;
  EXPECT_EQ(g.events[7].delay, 2);  // the last note: 2 x tempo
  // Only the first noOfNotes notes; the count is shown, not the tokens read.
  g = generate("Ch2E 2B 2C 3xyz", 3);
  EXPECT_EQ(g.events.size(), 7u);
  EXPECT_EQ(g.events[2].delay, 25);  // a note follows the chord
  EXPECT_EQ(g.events[5].delay, 100);
  EXPECT_EQ(g.printed, "Generating MIDI output for 3 notes...Done!\n");
  // An upper-case H is no chord marker, and a "Ch" inside a chord is a note.
  g = generate("CH4", 1);
  // The second character is ignored here, so this is C4.
  EXPECT_EQ(g.events[0].data1, 60);
  g = generate("Ch2Ch5E 2", 2);
  EXPECT_EQ(g.events[0].data1, 72);  // C5
  EXPECT_EQ(g.events[1].data1, 40);
  // tempo 0: no waits at all.
  g = generate("C 4Ch2E 4G 4", 3, 0);
  for (const NoteEvent& e : g.events) EXPECT_EQ(e.delay, 0);
}

// Each explanation is matched in part. Tokens count from 1, markers included, and token n covers
// columns 3n - 2 to 3n, so token 3 is columns 7-9. "Ch3C 4E 4" fails differently by count: with 2
// notes the chord reaches past the last one, with 3 the string runs out.
TEST(NoteStringCheck, RejectsWhatGenerationCannotPlay) {
  struct Case {
    const char* noteString;
    int count;
    const char* message;  // expected part of the explanation
  };
  const Case cases[] = {
      {"C 4c 4", 2, "token 2 (columns 4-6) \"c 4\": 'c' is not a note letter (allowed: A B C D E F G"},
      {"H 4", 1, "token 1 (columns 1-3) \"H 4\": 'H' is not a note letter"},
      {"Ch2E 2x 2", 2, "token 3 (columns 7-9) \"x 2\": 'x'"},
      {"Ch0E 2", 1, "token 1 (columns 1-3) \"Ch0\": a chord marker needs a count digit 1 to 9"},
      {"Ch+E 2", 1, "\"Ch+\": a chord marker needs a count digit"},
      {"Ch E 2", 1, "\"Ch \": a chord marker needs"},
      {"C 4D 4", 3, "3 notes were asked for, but the string holds only 2"},
      {"C 4D 4E", 3, "has no complete token 3 (columns 7-9)"},
      {"Ch3C 4E 4", 2, "the chord of 3 notes starts at note 1 and reaches past note 2"},
      {"C 4Ch2E 4G 4", 2, "the chord of 2 notes starts at note 2 and reaches past note 2"},
      {"Ch3C 4E 4", 3, "3 notes were asked for, but the string holds only 2"},
      {"G#9", 1, "\"G#9\": MIDI note 128 is above 127"},
      {"A 9", 1, "MIDI note 129"},
      {"A#9", 1, "MIDI note 130"},
      {"B 9", 1, "MIDI note 131"},
      {"C \x01", 1, ""},  // a control character as octave is octave 0: accepted
      {"\x01 4", 1, "\"\\x01 4\": '\\x01' is not a note letter"},
  };
  for (const Case& c : cases) {
    std::string problem;
    const int result = checkNoteString(c.noteString, c.count, problem);
    // An empty message marks a case that must be accepted, so the checks for a rejection are
    // skipped.
    if (*c.message == '\0') {
      EXPECT_EQ(result, 0) << c.noteString << ": " << problem;
      continue;
    }
    EXPECT_EQ(result, noteStringRejected) << c.noteString;
    EXPECT_NE(problem.find(c.message), std::string::npos) << c.noteString << " -> " << problem;
  }
}

// G9 is key 127, the highest accepted. Whatever follows the last note asked for may be an
// incomplete token or bytes that are no note letters.
TEST(NoteStringCheck, AcceptsAnythingAfterThePlayedNotes) {
  std::string problem;
  EXPECT_EQ(checkNoteString("G 9C 4zz", 2, problem), 0) << problem;
  EXPECT_EQ(checkNoteString(std::string("C 4") + std::string(100000, '\xff'), 1, problem), 0) << problem;
  EXPECT_EQ(checkNoteString(builtInTune, builtInTuneNotes, problem), 0) << problem;
}
