// Time from opening the built-in synthesizer to its first rendered sample:
// creating the synthesizer and loading the SoundFont (the goal is under 50 ms
// with the 6 MB TimGM6mb SoundFont). Measured through the audio file output,
// which does the same loading as the real-time one and needs no sound device.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "output_port.h"

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string path = "/tmp/plinkotone-startup-bench.wav";
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    OpenedOutput opened = openNamedOutput(path);
    if (opened.result != midiOk) {
      std::fprintf(stderr, "cannot open the synthesizer (is PLINKOTONE_SOUNDFONT right?)\n");
      return 1;
    }
    sendShortMessage(*opened.out, 0x90, 60, 127);
    waitUnits(*opened.out, 1);
    sendShortMessage(*opened.out, 0x90, 60, 0);  // renders the first 441 frames
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    abandonOutput(std::move(opened.out));
  }
  std::sort(ms.begin(), ms.end());
  const char* font = std::getenv("PLINKOTONE_SOUNDFONT");
  std::printf("synthesizer start to first samples (%s), %d runs: median %.2f ms, min %.2f ms, max %.2f ms\n",
              font ? font : "default SoundFont", runs, ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
