// A build without JACK: the built-in synthesizer may still reach a JACK
// server through FluidSynth, but its connections are not looked up.
#include <cstdlib>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "backends.h"

std::string jackAudioConnections(const char*) { return {}; }

#if !defined(_WIN32)
namespace {

void quiet(const char*) {}

// The JACK library comes with FluidSynth: found, rather than linked.
void setQuiet(const char* setter) {
  using Setter = void (*)(void (*)(const char*));
  if (const auto set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, setter)); set != nullptr) set(quiet);
}

}  // namespace
#endif

// FluidSynth's JACK audio driver still must not start a server, nor talk.
void quietJackLibrary() {
#if !defined(_WIN32)
  setenv("JACK_NO_START_SERVER", "1", 0);
  setQuiet("jack_set_error_function");
  setQuiet("jack_set_info_function");
#endif
}

bool jackServerAnswers(std::string& reason) {
  if (jackServerMayRun()) return true;
  reason = "JACK: no server \"" + jackServerName() + "\" is running (none is ever started)";
  return false;
}
