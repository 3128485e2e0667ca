// What the progress line says, in virtual time: a table of moments in a
// tune and the text composed for each, plain and in colour. (The real
// terminal is in progress_line_test.py.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "events.h"
#include "progress_line.h"

namespace {

// E2+B2 together for 0.5 s, then F#2, G2 (0.5 s each) and C3 (1 s): 2.5 s.
const std::vector<SoundingNote> tune = {{40, 0, 50}, {47, 0, 50}, {42, 50, 100}, {43, 100, 150}, {48, 150, 250}};

struct Moment {
  std::uint64_t unit;
  std::int64_t elapsedMs;
  int width;
  const char* plain;
};

// Times move forward through the table, as in a tune. The notes are those
// that sound at the time shown, though the messages may have been handed
// over ahead of it (unit). The bar takes the columns that the text leaves,
// less its brackets; narrower, the count of notes goes, then the total, and a
// name is never cut.
const Moment moments[] = {
    {0, 0, 60, " 0.0 / 2.5 s  E2+B2  2/5 notes [...........................]"},
    {50, 480, 60, " 0.5 / 2.5 s  E2+B2  2/5 notes [#####......................]"},
    {70, 500, 60, " 0.5 / 2.5 s  F#2  3/5 notes [######.......................]"},
    {120, 1030, 60, " 1.0 / 2.5 s  G2  4/5 notes [############..................]"},
    {150, 1200, 60, " 1.2 / 2.5 s  G2  4/5 notes [##############................]"},
    {150, 1500, 40, " 1.5 / 2.5 s  C3  5/5 notes [######....]"},
    {150, 1510, 20, " 1.5 / 2.5 s  C3 "},  // too narrow for the bar and the count
    {150, 1520, 12, " 1.5 s  C3 "},         // and for the total
    {150, 1530, 10, " C3 "},
    {250, 2600, 60, " 2.5 / 2.5 s  -  5/5 notes [###############################]"},
};

// A chord of four, at widths that take less and less of it.
TEST(ProgressLineText, AChordTooWideKeepsItsFirstWholeNames) {
  setenv("NO_COLOR", "1", 1);
  const std::vector<SoundingNote> chord = {{60, 0, 100}, {64, 0, 100}, {67, 0, 100}, {71, 0, 100}};
  const struct {
    int width;
    const char* plain;
  } cases[] = {{40, " 0.0 / 1.0 s  C4+E4+G4+B4  4/4 notes "}, {30, " 0.0 / 1.0 s  C4+E4+G4+B4 "},
               {22, " 0.0 s  C4+E4+G4+B4 "},                 {15, " C4+E4+G4+B4 "},
               {12, " C4+E4+G4+"},                           {10, " C4+E4+"}};
  for (const auto& c : cases) {
    ProgressLine line(chord, 100, "");
    EXPECT_EQ(line.compose(0, 0, c.width), c.plain) << c.width;
  }
}

std::vector<std::string> composed(bool colour) {
  if (colour) unsetenv("NO_COLOR");
  else setenv("NO_COLOR", "1", 1);
  ProgressLine line(tune, 250, "");
  std::vector<std::string> texts;
  for (const Moment& m : moments) texts.push_back(line.compose(m.unit, m.elapsedMs * 1'000'000, m.width));
  return texts;
}

TEST(ProgressLineText, EachMomentOfATune) {
  const std::vector<std::string> texts = composed(false);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    EXPECT_EQ(texts[k], moments[k].plain) << "moment " << k;
    EXPECT_LE(static_cast<int>(texts[k].size()), moments[k].width) << "moment " << k;
  }
}

TEST(ProgressLineText, ColourMarksTheNotesAndTheBarOnly) {
  const std::vector<std::string> coloured = composed(true);
  EXPECT_EQ(coloured[4], " 1.2 / 2.5 s  \x1b[1mG2\x1b[0m  4/5 notes [\x1b[36m##############................\x1b[0m]");
  // Without the escape codes, the same text.
  for (std::size_t k = 0; k < coloured.size(); ++k) {
    std::string plain;
    for (std::size_t i = 0; i < coloured[k].size(); ++i) {
      if (coloured[k][i] == '\x1b') {
        while (i < coloured[k].size() && coloured[k][i] != 'm') ++i;
        continue;
      }
      plain += coloured[k][i];
    }
    EXPECT_EQ(plain, moments[k].plain) << "moment " << k;
  }
}

}  // namespace
