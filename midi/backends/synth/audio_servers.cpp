#include "audio_servers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "backends.h"
#include "error_text.h"
#ifdef PLINKOTONE_WITH_JACK
#include "jack_ports.h"
#endif

namespace {

// `server`, when given, gets the name of the process that answers (as far
// as the program may see it); `error`, the reason it does not (errno).
bool socketAnswers(const std::string& path, std::string* server, int* error) {
  *error = ENAMETOOLONG;
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *error = errno;
  if (fd < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  *error = answers ? 0 : errno;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (answers && server != nullptr && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) {
    if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(peer.pid) + "/comm").c_str(), "r")) {
      char name[64] = {};
      if (std::fgets(name, sizeof name, comm) != nullptr) *server = std::string(name, std::strcspn(name, "\n"));
      std::fclose(comm);
    }
  }
  ::close(fd);
  return answers;
}

// Why the server's socket at `path` does not answer, as the list and the
// failure say it. A server that is there but out of this user's reach (a
// folder of another user's on the way) is not said to be missing.
std::string unreachableBecause(const std::string& path, int error) {
  if (error != EACCES && error != EPERM) return "PulseAudio or PipeWire: no server at " + path;
  // The first folder on the way that this user may not enter.
  std::string folder;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (access(path.substr(0, slash).c_str(), X_OK) != 0) {
      folder = path.substr(0, slash);
      break;
    }
  }
  const std::string user = "this user (uid " + std::to_string(getuid()) + ")";
  return "PulseAudio or PipeWire: the server at " + path + " is out of reach: " + user +
         (folder.empty() ? " may not connect to that socket" : " may not enter " + folder);
}

std::string envOr(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// PipeWire serves PulseAudio clients on the same socket.
AudioCheck checkPulse() {
  AudioCheck check{"pulseaudio"};
  std::vector<std::string> paths;
  const std::string server = envOr("PULSE_SERVER", "");
  if (!server.empty()) {
    // A list of servers: "unix:PATH", a path, or a network address, which
    // only the library can try.
    std::size_t begin = 0;
    while (begin < server.size()) {
      std::size_t end = server.find(' ', begin);
      if (end == std::string::npos) end = server.size();
      std::string one = server.substr(begin, end - begin);
      begin = end + 1;
      if (one.empty()) continue;
      if (one.front() == '{' && one.find('}') != std::string::npos) one = one.substr(one.find('}') + 1);
      if (one.rfind("unix:", 0) == 0) one = one.substr(5);
      if (one.front() != '/') {
        check.available = true;
        check.where = "server " + one;
        return check;
      }
      paths.push_back(one);
    }
  } else if (const std::string own = envOr("PULSE_RUNTIME_PATH", ""); !own.empty()) {
    paths.push_back(own + "/native");
    paths.emplace_back("/var/run/pulse/native");
  } else {
    const std::string runtime = envOr("XDG_RUNTIME_DIR", "");
    // PulseAudio's client library refuses an XDG_RUNTIME_DIR of another
    // user's (and says so itself on standard error): said here instead,
    // and the library is not asked.
    struct stat owner{};
    if (!runtime.empty() && stat(runtime.c_str(), &owner) == 0 && owner.st_uid != getuid()) {
      check.why = "PulseAudio or PipeWire: XDG_RUNTIME_DIR (" + runtime + ") belongs to another user (uid " +
                  std::to_string(owner.st_uid) + "), not to this one (uid " + std::to_string(getuid()) +
                  "), and PulseAudio's client library will not use it: set XDG_RUNTIME_DIR to this user's own "
                  "folder, or PULSE_SERVER to the server's socket";
      return check;
    }
    if (!runtime.empty()) paths.push_back(runtime + "/pulse/native");
    paths.emplace_back("/var/run/pulse/native");  // a system-wide server
  }
  int firstError = ENOENT;
  for (const std::string& path : paths) {
    int error = 0;
    if (socketAnswers(path, &check.server, &error)) {
      check.available = true;
      check.where = "server at " + path;
      return check;
    }
    if (&path == &paths.front()) firstError = error;
  }
  check.why = paths.empty() ? "PulseAudio or PipeWire: no server" : unreachableBecause(paths.front(), firstError);
  return check;
}

AudioCheck checkAlsaAudio() {
  AudioCheck check{"alsa"};
  std::error_code ec;
  std::vector<std::string> devices;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec)) {
    int card = 0;
    int device = 0;
    char kind = 0;
    if (std::sscanf(entry.path().filename().c_str(), "pcmC%dD%d%c", &card, &device, &kind) == 3 && kind == 'p')
      devices.push_back("hw:" + std::to_string(card) + "," + std::to_string(device));
  }
  std::sort(devices.begin(), devices.end());
  for (const std::string& d : devices) check.where += (check.where.empty() ? "" : ", ") + d;
  // A configuration of its own may send the default device elsewhere.
  const std::string userConfig = envOr("HOME", "/nonexistent") + "/.asoundrc";
  for (const std::string& config : {std::string("/etc/asound.conf"), userConfig}) {
    if (devices.empty() && std::filesystem::exists(config, ec)) check.where = "the default device of " + config;
  }
  check.available = !check.where.empty();
  if (!check.available) check.why = "sound card: none (no playback device in /dev/snd)";
  return check;
}

AudioCheck checkJackAudio() {
  AudioCheck check{"jack"};
  check.available = jackServerAnswers(check.why);
  if (check.available) check.where = "JACK server";
  return check;
}

AudioCheck checkOss() {
  AudioCheck check{"oss"};
  std::error_code ec;
  check.available = std::filesystem::exists("/dev/dsp", ec);
  if (check.available) {
    check.where = "/dev/dsp";
  } else {
    check.why = "OSS: /dev/dsp is missing";
  }
  return check;
}

}  // namespace

std::vector<AudioCheck> checkAudio() {
#ifdef PLINKOTONE_WITH_ALSA
  quietAlsaLibrary();
#endif
  quietJackLibrary();
  return {checkPulse(), checkAlsaAudio(), checkJackAudio(), checkOss()};
}

std::string availableAudio(const std::vector<AudioCheck>& checks) {
  std::string list;
  for (const AudioCheck& check : checks)
    if (check.available) list += (list.empty() ? "" : ", ") + std::string(check.driver) + " (" + check.where + ")";
  return list;
}

MidiResult failNoAudio(const std::vector<AudioCheck>& checks) {
  std::string text = "built-in synthesizer: no audio output to play on";
  for (const AudioCheck& check : checks) text += "\n  " + check.why;
  return failWith(midiNoDevice, text);
}

#ifdef PLINKOTONE_WITH_JACK
// The JACK server's sample rate, or 0 when no server answers. FluidSynth's
// JACK driver would switch a synthesizer made at another rate over to the
// server's, without saying so in its settings; made at the server's rate
// from the start, the synthesizer knows its rate.
int jackSampleRate() {
  JackClient client;
  if (openJackClient("Plinkotone-rate", client) != midiOk) return 0;
  return static_cast<int>(jack_get_sample_rate(client.get()));
}
#else
int jackSampleRate() { return 0; }
#endif
