#pragma once
// Which audio outputs the built-in synthesizer could play on, found without
// starting anything (a PulseAudio client would start a server of its own, so
// one is looked for first), and without loading the SoundFont: so that a
// machine without sound gets its answer at once.
#include <string>
#include <vector>

#include "result.h"

struct AudioCheck {
  const char* driver;
  bool available = false;
  std::string where{};  // what it would play on
  std::string why{};    // the line that says why it cannot
  std::string server{};  // the process that answers, when known
};

// One check per audio driver, in the order in which they are tried.
std::vector<AudioCheck> checkAudio();

// The available ones, as the output list names them; empty when none is.
std::string availableAudio(const std::vector<AudioCheck>& checks);

// No audio output at all, with each driver's reason.
MidiResult failNoAudio(const std::vector<AudioCheck>& checks);

// The JACK server's sample rate, or 0 when no server answers.
int jackSampleRate();
