// A build without JACK: the built-in synthesizer may still reach a JACK
// server through FluidSynth, but its connections are not looked up.
#include <cstdlib>

#include "backends.h"

std::string jackAudioConnections(const char*) { return {}; }

// FluidSynth's JACK audio driver still must not start a server.
void quietJackLibrary() {
#ifndef _WIN32
  setenv("JACK_NO_START_SERVER", "1", 0);
#endif
}

bool jackServerAnswers(std::string&) { return true; }
