#pragma once
// The built-in synthesizer (FluidSynth with a General MIDI SoundFont), shared
// by the real-time output and the audio file renderer.
#include <fluidsynth.h>

#include <memory>
#include <string>

#include "result.h"

constexpr int synthSampleRate = 44100;                 // of a file render
constexpr int framesPerUnit = synthSampleRate / 100;  // one delay unit, 10 ms, in a file
constexpr int maxTailFrames = 2 * synthSampleRate;    // ring-out after the last event, in a file

struct SettingsDeleter {
  void operator()(fluid_settings_t* s) const { delete_fluid_settings(s); }
};
struct SynthDeleter {
  void operator()(fluid_synth_t* s) const { delete_fluid_synth(s); }
};

struct SynthEngine {
  std::unique_ptr<fluid_settings_t, SettingsDeleter> settings;
  std::unique_ptr<fluid_synth_t, SynthDeleter> synth;  // declared last: deleted first
};

// Creates the synthesizer with the program's fixed sound settings and loads
// the SoundFont (PLINKOTONE_SOUNDFONT, else Debian's default GM SoundFont).
// Files are rendered at 44100 Hz; a live stream runs at its server's rate.
MidiResult createSynth(SynthEngine& engine, int sampleRate = synthSampleRate);

// The SoundFont that the synthesizer loads, and whether it is one (without
// loading it).
std::string soundFontPath();
MidiResult checkSoundFont();

// Hands one packed short message to the synthesizer unchanged.
MidiResult synthSend(fluid_synth_t* synth, std::uint32_t message);

// True once every voice has finished sounding.
bool synthIsSilent(fluid_synth_t* synth);

// FluidSynth's own log lines are kept here instead of reaching the terminal;
// this is the last error it logged, or an empty string.
std::string lastSynthLogError();
void clearSynthLog();
