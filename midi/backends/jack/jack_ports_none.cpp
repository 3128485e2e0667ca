// A build without JACK: the built-in synthesizer may still reach a JACK
// server through FluidSynth, but its connections are not looked up.
#include "backends.h"

std::string jackAudioConnections(const char*) { return {}; }
