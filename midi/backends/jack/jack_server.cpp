// Where a JACK server would be, found without the JACK library (so also in
// a build without JACK, whose built-in synthesizer may still reach one).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
// first, where the library would connect: JACK 2's or JACK 1's socket of the
// server that JACK_DEFAULT_SERVER names, or PipeWire's, whose JACK library
// serves JACK clients and connects as every PipeWire client does (the
// remotes that PIPEWIRE_REMOTE names, else pipewire-0; a path, or a name in
// the first of PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR, HOME and USERPROFILE
// that is set, then in /run/pipewire). With shared servers
// (JACK_PROMISCUOUS_SERVER) the library is left to look.
#ifdef _WIN32
bool jackServerMayRun() { return false; }  // nothing of the program's uses JACK there
std::string pipeWireRemoteSockets() { return ""; }
#else
namespace {

// PIPEWIRE_REMOTE: one name, or a list of them as PipeWire writes one
// ("[ pipewire-0-manager, pipewire-0 ]").
std::vector<std::string> pipeWireRemotes() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string value = remote != nullptr ? remote : "";
  const std::size_t open = value.find_first_not_of(" \t");
  if (open == std::string::npos) return {"pipewire-0"};
  if (value[open] != '[') return {value};
  std::vector<std::string> names;
  std::string name;
  for (std::size_t k = open + 1; k <= value.size(); ++k) {
    const char c = k < value.size() ? value[k] : ']';
    if (c == ']' || c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!name.empty()) names.push_back(name);
      name.clear();
      if (c == ']') break;
    } else if (c != '"') {
      name += c;
    }
  }
  return names;
}

std::vector<std::string> pipeWireSockets() {
  const char* runtime = nullptr;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "HOME", "USERPROFILE"})
    if (runtime == nullptr) runtime = std::getenv(variable);
  std::vector<std::string> sockets;
  for (const std::string& name : pipeWireRemotes()) {
    if (name.front() == '/') {
      sockets.push_back(name);
      continue;
    }
    if (runtime != nullptr) sockets.push_back(std::string(runtime) + "/" + name);
    sockets.push_back("/run/pipewire/" + name);
  }
  return sockets;
}

}  // namespace

bool jackServerMayRun() {
  if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr) return true;
  const std::string uid = std::to_string(getuid());
  const std::string server = jackServerName();
  std::vector<std::string> paths{"/dev/shm/jack_" + server + "_" + uid + "_0", "/dev/shm/jack-" + uid + "/" + server};
  for (const std::string& socket : pipeWireSockets()) paths.push_back(socket);
  std::error_code ec;
  for (const std::string& path : paths)
    if (std::filesystem::exists(path, ec)) return true;
  return false;
}
std::string pipeWireRemoteSockets() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  if (remote == nullptr || *remote == '\0') return "";
  std::string list;
  for (const std::string& socket : pipeWireSockets()) list += (list.empty() ? "" : ", ") + socket;
  return list;
}
#endif
