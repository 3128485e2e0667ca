// Reading and generating the longest note string one command-line argument
// can carry (128 KiB on Linux).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "events.h"
#include "note_string_check.h"
#include "note_table.h"

namespace {

// The last of the 128 KiB is left for the terminating null byte.
constexpr std::size_t longestArgument = 128 * 1024 - 1;

// Appends whole units only, so no note is cut off at the end: "C#4" fits 43690 times, which makes
// 131070 characters.
std::string longest(const std::string& unit) {
  std::string s;
  while (s.size() + unit.size() <= longestArgument) s += unit;
  return s;
}

// The division leaves no remainder, because longest() repeats whole units.
int notesIn(const std::string& s, int notesPerUnit, std::size_t unitSize) {
  return static_cast<int>(s.size() / unitSize) * notesPerUnit;
}

void run(benchmark::State& state, const std::string& unit, int notesPerUnit) {
  // Static, so repeated calls and both benchmarks share one open stream.
  static std::FILE* discard = std::fopen("/dev/null", "w");
  consoleOut = discard;
  const std::string s = longest(unit);
  const int notes = notesIn(s, notesPerUnit, unit.size());
  std::vector<NoteEvent> list(static_cast<std::size_t>(eventCount(notes)) + 1);
  tempo = 50;
  for (auto _ : state) {
    std::string problem;
    if (checkNoteString(s, notes, problem) != 0) state.SkipWithError(problem.c_str());
    buildNoteTable();
    generateEvents(s, notes, list.data());
    // Keeps the compiler from dropping the generation because nothing reads its result.
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["notes"] = notes;
  consoleOut = stdout;
}

void SingleNotes(benchmark::State& state) { run(state, "C#4", 1); }
// "Ch3" heads three notes of three characters, so 12 characters count as 3 notes: 10922 units give
// 32766.
void Chords(benchmark::State& state) { run(state, "Ch3C 4E 4G 4", 3); }

}  // namespace

BENCHMARK(SingleNotes)->Unit(benchmark::kMicrosecond);
BENCHMARK(Chords)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
