#include "jack_ports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "error_text.h"

namespace {

void quiet(const char*) {}

struct PortList {
  explicit PortList(const char** list) : names(list) {}
  ~PortList() {
    if (names != nullptr) jack_free(names);
  }
  PortList(const PortList&) = delete;
  PortList& operator=(const PortList&) = delete;
  const char** names;
};

std::vector<std::string> midiInputs(jack_client_t* client) {
  const PortList ports(jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput));
  std::vector<std::string> names;
  for (const char** p = ports.names; p != nullptr && *p != nullptr; ++p) names.emplace_back(*p);
  return names;
}

std::string clientOf(const std::string& port) { return port.substr(0, port.find(':')); }

bool hasAudioOutputs(jack_client_t* client, const std::string& clientName) {
  const PortList ports(jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput));
  for (const char** p = ports.names; p != nullptr && *p != nullptr; ++p)
    if (clientOf(*p) == clientName) return true;
  return false;
}

}  // namespace

MidiResult openJackClient(const char* name, JackClient& client) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  client.reset(jack_client_open(name, JackNoStartServer, &status));
  if (client) return midiOk;
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  const std::string which = server != nullptr && *server != '\0' ? std::string(" \"") + server + "\"" : "";
  if ((status & JackServerFailed) != 0)
    return failWith(midiNoDriver, "No JACK server" + which + " is running (this program never starts one)");
  return failWith(midiError, "Cannot open a JACK client - status 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
    return std::string(hex);
  }());
}

bool findMidiInput(jack_client_t* client, const std::string& wanted, std::string& port) {
  for (const std::string& input : midiInputs(client)) {
    if (input == wanted || clientOf(input) == wanted) {
      port = input;
      return true;
    }
  }
  return false;
}

bool findSynthMidiInput(jack_client_t* client, std::string& port) {
  const std::string ours = jack_get_client_name(client);
  for (const std::string& input : midiInputs(client)) {
    const std::string owner = clientOf(input);
    if (owner == ours) continue;
    jack_port_t* p = jack_port_by_name(client, input.c_str());
    if (p == nullptr || (jack_port_flags(p) & JackPortIsPhysical) != 0) continue;
    if (hasAudioOutputs(client, owner)) {
      port = input;
      return true;
    }
  }
  return false;
}

std::string listMidiInputs(jack_client_t* client) {
  std::string list;
  for (const std::string& input : midiInputs(client)) list += (list.empty() ? "" : ", ") + input;
  return list.empty() ? "none" : list;
}

std::string jackErrorText(int error) { return error > 0 ? std::strerror(error) : "error " + std::to_string(error); }

std::string jackAudioConnections(const char* clientName) {
  JackClient client;
  if (openJackClient("Plinkotone-ports", client) != midiOk) return {};
  const PortList ports(jack_get_ports(client.get(), nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput));
  std::string list;
  for (const char** p = ports.names; p != nullptr && *p != nullptr; ++p) {
    if (clientOf(*p) != clientName) continue;
    const PortList links(jack_port_get_all_connections(client.get(), jack_port_by_name(client.get(), *p)));
    for (const char** l = links.names; l != nullptr && *l != nullptr; ++l) {
      jack_port_t* link = jack_port_by_name(client.get(), *l);
      if (link == nullptr || (jack_port_flags(link) & JackPortIsPhysical) == 0) continue;
      if (!list.empty()) list += ", ";
      list += *l;
    }
  }
  return list;
}
