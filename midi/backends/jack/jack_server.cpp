// Where a JACK server would be, found without the JACK library (so also in
// a build without JACK, whose built-in synthesizer may still reach one).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backends.h"

#ifndef _WIN32
#include <unistd.h>
#endif

std::string jackServerName() {
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  return server != nullptr && *server != '\0' ? server : "default";
}

// The JACK library, asked to open a client where no server runs, leaves its
// metadata database in /dev/shm behind, so the server's socket is looked for
// first: JACK 2's, JACK 1's, or PipeWire's, whose JACK library serves JACK
// clients. With shared servers (JACK_PROMISCUOUS_SERVER) the library is left
// to look.
#ifdef _WIN32
bool jackServerMayRun() { return false; }  // nothing of the program's uses JACK there
#else
bool jackServerMayRun() {
  if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr) return true;
  const std::string uid = std::to_string(getuid());
  const std::string server = jackServerName();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  for (const std::string& path : {"/dev/shm/jack_" + server + "_" + uid + "_0", "/dev/shm/jack-" + uid + "/" + server,
                                  std::string(runtime != nullptr ? runtime : "/nonexistent") + "/pipewire-0"})
    if (std::filesystem::exists(path, ec)) return true;
  return false;
}
#endif
