// The ALSA sequencer's ports: finding, naming and listing them.
#include "sequencer_ports.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace alsa_seq {
namespace {

constexpr unsigned synthTypeBits = SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_DIRECT_SAMPLE |
                                   SND_SEQ_PORT_TYPE_SAMPLE | SND_SEQ_PORT_TYPE_SYNTHESIZER;
constexpr unsigned writableBits = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

bool isSynth(const PortInfo& port) { return (port.type & synthTypeBits) != 0; }
bool forwardsOnly(const PortInfo& port) { return port.clientName == "Midi Through"; }

std::string portList(snd_seq_t* seq) {
  std::string list;
  for (const PortInfo& port : writablePorts(seq))
    list += (list.empty() ? "" : ", ") + describe(port) + " (" + port.portName + ")";
  return list.empty() ? "none" : list;
}

}  // namespace

MidiResult alsaFailure(MidiResult code, const std::string& step, int error) {
  return failWith(code, "Cannot " + step + " - " + snd_strerror(error));
}

std::string describe(const PortInfo& port) {
  return std::to_string(port.address.client) + ":" + std::to_string(port.address.port) + " " + port.clientName;
}

// Every port that takes subscriptions for writing, but our own client's.
std::vector<PortInfo> writablePorts(snd_seq_t* seq) {
  std::vector<PortInfo> ports;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    if (id == snd_seq_client_id(seq) || id == SND_SEQ_CLIENT_SYSTEM) continue;
    snd_seq_port_info_set_client(port, id);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0) {
      if ((snd_seq_port_info_get_capability(port) & writableBits) != writableBits) continue;
      ports.push_back({*snd_seq_port_info_get_addr(port), snd_seq_client_info_get_name(client),
                       snd_seq_port_info_get_name(port), snd_seq_port_info_get_type(port)});
    }
  }
  return ports;
}

PortInfo infoOf(snd_seq_t* seq, snd_seq_addr_t address) {
  PortInfo info{address, "", "", 0};
  snd_seq_client_info_t* client;
  snd_seq_client_info_alloca(&client);
  if (snd_seq_get_any_client_info(seq, address.client, client) >= 0) info.clientName = snd_seq_client_info_get_name(client);
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_port_info(seq, address.client, address.port, port) >= 0) {
    info.portName = snd_seq_port_info_get_name(port);
    info.type = snd_seq_port_info_get_type(port);
  }
  return info;
}

// The first port that announces itself as a synthesizer, never "Midi Through",
// which forwards to nothing.
bool findSynthPort(snd_seq_t* seq, PortInfo& found) {
  for (const PortInfo& port : writablePorts(seq)) {
    if (!isSynth(port) || forwardsOnly(port)) continue;
    found = port;
    return true;
  }
  return false;
}

// An address in numbers, client and port ("128:0"), names its port exactly;
// anything else (a client's name, a client alone) is looked up.
bool isNumericAddress(const std::string& text) {
  const std::size_t split = text.find_first_of(":.");
  const auto digits = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  return split != std::string::npos && digits(text.substr(0, split)) && digits(text.substr(split + 1));
}

// The ports that a comma-separated list names; `byName` tells whether any of
// them was looked up by a name.
MidiResult parseDestinations(snd_seq_t* seq, std::string_view list, std::vector<PortInfo>& destinations,
                             bool& byName) {
  byName = false;
  std::string text(list);
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(begin, end - begin);
    snd_seq_addr_t address;
    const int parsed = snd_seq_parse_address(seq, &address, one.c_str());
    if (parsed < 0) {
      return failWith(midiBadDeviceId, "No sequencer port matches \"" + one + "\" - " + snd_strerror(parsed) +
                                           ". Ports that would do: " + portList(seq) + ".");
    }
    destinations.push_back(infoOf(seq, address));
    if (!isNumericAddress(one)) byName = true;
    begin = end + 1;
  }
  return midiOk;
}
// Opens the sequencer as the client "Plinkotone". The one line that says
// why it cannot: most often a kernel or a container without it.
MidiResult openClient(Sequencer& seq, int streams) {
  quietAlsaLibrary();
  snd_seq_t* raw = nullptr;
  const int opened = snd_seq_open(&raw, "default", streams, 0);
  if (opened == -ENOENT)
    return failWith(midiNoDriver, "ALSA sequencer: /dev/snd/seq is missing (no sequencer in this kernel)");
  if (opened < 0) return failWith(midiNoDriver, std::string("ALSA sequencer: cannot open it - ") + snd_strerror(opened));
  seq.reset(raw);
  snd_seq_set_client_name(seq.get(), "Plinkotone");
  return midiOk;
}

const char* outputPortsValue() {
  const char* alsaPorts = std::getenv("ALSA_OUTPUT_PORTS");
  return alsaPorts != nullptr && *alsaPorts != '\0' ? alsaPorts : nullptr;
}

namespace {
std::string address(const PortInfo& port) {
  return std::to_string(port.address.client) + ":" + std::to_string(port.address.port);
}
}  // namespace

void listSequencer(OutputList& entries) {
  Sequencer seq;
  if (openClient(seq) != midiOk) {
    entries.push_back({"", failureLines(midiNoDriver).front().substr(std::string("ALSA sequencer: ").size())});
    return;
  }
  PortInfo synth{};
  const bool hasSynth = findSynthPort(seq.get(), synth);
  const std::vector<PortInfo> ports = writablePorts(seq.get());
  for (const PortInfo& port : ports) {
    std::string what = port.clientName + ": " + port.portName;
    if (forwardsOnly(port)) {
      what += " (forwards to nothing)";
    } else if (isSynth(port)) {
      what += ", a synthesizer";
    }
    if ((port.type & SND_SEQ_PORT_TYPE_HARDWARE) != 0) what += ", hardware";
    const bool pick = hasSynth && port.address.client == synth.address.client && port.address.port == synth.address.port;
    entries.push_back({address(port), what, pick});
  }
  if (ports.empty()) entries.push_back({"", "no port to play on"});
}

// ALSA_OUTPUT_PORTS, when set, is what the default takes first.
void listOutputPorts(OutputList& entries) {
  const char* alsaPorts = outputPortsValue();
  if (alsaPorts == nullptr) return;
  Sequencer seq;
  std::vector<PortInfo> destinations;
  bool byName = false;
  if (openClient(seq) != midiOk || parseDestinations(seq.get(), alsaPorts, destinations, byName) != midiOk) {
    entries.push_back({"", "ALSA_OUTPUT_PORTS=" + std::string(alsaPorts) + " names no sequencer port there is"});
    return;
  }
  std::string names;
  for (const PortInfo& d : destinations) names += (names.empty() ? "" : ", ") + describe(d);
  entries.push_back({alsaPorts, "ALSA_OUTPUT_PORTS: " + names, true});
}

}  // namespace alsa_seq

// The library would print its own lines about failures that the outputs
// already report, with the step that failed.
static void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void quietAlsaLibrary() { snd_lib_error_set_handler(ignoreAlsaError); }
