// Plays the riff in real time into a recording output and reports how late
// each event went out against its deadline (start + delays so far x 10 ms).
// Goals: median under 0.1 ms, p99 under 0.3 ms, drift at the last event under
// 0.2 ms.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "console.h"
#include "events.h"
#include "playback.h"
#include "recording_output.h"
#include "run_driver.h"

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
  std::FILE* discard = std::fopen("/dev/null", "w");
  std::vector<double> lateness;
  double drift = 0;
  for (int run = 0; run < runs; ++run) {
    Recording recording;
    tempo = 50;
    consoleOut = discard;
    std::int64_t start = 0;
    const int result = playNoteString(builtInTune, builtInTuneNotes, [&](MidiOutHandle& handle) {
      return adoptOutput(std::make_unique<RecordingOutput>(recording, true), handle);
    });
    consoleOut = stdout;
    if (result != 0 || recording.messages.size() != 53) return 1;
    // The first note goes out at once; deadlines count from it.
    start = recording.messages[1].sentNanos;
    for (std::size_t k = 2; k < recording.messages.size(); ++k) {
      const RecordedMessage& m = recording.messages[k];
      const double late = static_cast<double>(m.sentNanos - start - static_cast<std::int64_t>(m.unit) * 10000000) / 1e6;
      lateness.push_back(late);
      if (k + 1 == recording.messages.size()) drift = std::max(drift, late);
    }
  }
  std::sort(lateness.begin(), lateness.end());
  const auto at = [&](double q) { return lateness[static_cast<std::size_t>(q * static_cast<double>(lateness.size() - 1))]; };
  std::printf("riff in real time, %d run(s), %zu timed events\n", runs, lateness.size());
  std::printf("lateness against deadline (ms): median %.4f  p99 %.4f  max %.4f  min %.4f\n", at(0.5), at(0.99),
              lateness.back(), lateness.front());
  std::printf("drift at the last event (ms): %.4f\n", drift);
  const bool met = at(0.5) < 0.1 && at(0.99) < 0.3 && drift < 0.2;
  std::printf("goals (median < 0.1, p99 < 0.3, drift < 0.2): %s\n", met ? "met" : "NOT met");
  return 0;
}
