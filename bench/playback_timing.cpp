// Plays the riff in real time into a recording output and reports how late
// each event went out against its deadline (start + delays so far x 10 ms),
// idle and under a load that it makes itself (2 busy threads per core, for
// the length of the run), each with and without real-time scheduling.
//   bench_playback_timing [RUNS]
// Goals: idle, median under 0.1 ms, p99 under 0.3 ms, drift at the last event
// under 0.2 ms; under load with real-time scheduling, p99 under 0.1 ms.
// Real-time scheduling needs root, CAP_SYS_NICE, an rtprio limit or
// RealtimeKit; without any, both rows of a condition measure the same.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "console.h"
#include "events.h"
#include "playback_services.h"
#include "playback.h"
#include "recording_output.h"
#include "run_driver.h"

namespace {

struct Figures {
  std::vector<double> lateness;
  double drift = 0;
  bool ok = true;
};

Figures playRiffs(int runs, std::FILE* discard) {
  Figures figures;
  for (int run = 0; run < runs; ++run) {
    Recording recording;
    tempo = 50;
    consoleOut = discard;
    const int result = playNoteString(builtInTune, builtInTuneNotes, [&] {
      return adoptOutput(std::make_unique<RecordingOutput>(recording, true));
    });
    consoleOut = stdout;
    if (result != 0 || recording.messages.size() != 53) figures.ok = false;
    if (!figures.ok) return figures;
    // The first note goes out at once; deadlines count from it.
    const std::int64_t start = recording.messages[1].sentNanos;
    for (std::size_t k = 2; k < recording.messages.size(); ++k) {
      const RecordedMessage& m = recording.messages[k];
      const double late = static_cast<double>(m.sentNanos - start - static_cast<std::int64_t>(m.unit) * 10000000) / 1e6;
      figures.lateness.push_back(late);
      if (k + 1 == recording.messages.size()) figures.drift = std::max(figures.drift, late);
    }
  }
  std::sort(figures.lateness.begin(), figures.lateness.end());
  return figures;
}

double quantile(const std::vector<double>& sorted, double q) {
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Busy threads at ordinary priority, as a compiler or a renderer would be.
class Load {
 public:
  explicit Load(unsigned threads) {
    for (unsigned k = 0; k < threads; ++k)
      busy_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : busy_) t.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> busy_;
};

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::FILE* discard = std::fopen("/dev/null", "w");

  // Whether real-time scheduling is to be had here at all.
  allowRealTimePriority(true);
  const RealTimeGrant grant = beginRealTimePriority();
  endRealTimePriority();
  const char* how = grant == RealTimeGrant::scheduler     ? "granted by the scheduler"
                    : grant == RealTimeGrant::realtimeKit ? "granted by RealtimeKit"
                    : grant == RealTimeGrant::none        ? "NOT available: the real-time rows play without it"
                                                          : "already real-time";
  std::printf("riff in real time, %d run(s) per condition, 52 timed events each; real-time scheduling %s\n", runs,
              how);
  std::printf("%-34s %10s %10s %10s %10s\n", "lateness against deadline (ms)", "median", "p99", "max", "drift");

  bool idleGoalsMet = true, loadGoalMet = true;
  for (const bool loaded : {false, true}) {
    for (const bool realTime : {false, true}) {
      allowRealTimePriority(realTime);
      Figures figures;
      {
        const Load load(loaded ? 2 * cores : 0);
        figures = playRiffs(runs, discard);
      }
      if (!figures.ok) return std::puts("playback failed"), 1;
      const auto& l = figures.lateness;
      char label[64];
      std::snprintf(label, sizeof label, "%s, %s", loaded ? "2 busy threads per core" : "idle",
                    realTime ? "real-time" : "ordinary");
      std::printf("%-34s %10.4f %10.4f %10.4f %10.4f\n", label, quantile(l, 0.5), quantile(l, 0.99), l.back(),
                  figures.drift);
      if (!loaded && realTime)
        idleGoalsMet = quantile(l, 0.5) < 0.1 && quantile(l, 0.99) < 0.3 && figures.drift < 0.2;
      if (loaded && realTime) loadGoalMet = quantile(l, 0.99) < 0.1;
    }
  }
  allowRealTimePriority(true);
  std::printf("goals: idle (median < 0.1, p99 < 0.3, drift < 0.2): %s; under load with real-time (p99 < 0.1): %s\n",
              idleGoalsMet ? "met" : "NOT met", loadGoalMet ? "met" : "NOT met");
  return 0;
}
