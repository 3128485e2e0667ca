// ALSA sequencer output: the program's own client "Plinkotone" with one port,
// connected to the destination; every message goes out directly, without a
// queue, because the playback does the waiting.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends.h"
#include "error_text.h"

namespace {

// Lets the unique_ptr below own the handle, so every early return after a successful open closes
// the client, and its port and connections go with it.
struct SequencerCloser {
  void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
using Sequencer = std::unique_ptr<snd_seq_t, SequencerCloser>;

// One of these bits is enough for isSynth, whereas writableBits must be present in full.
constexpr unsigned synthTypeBits = SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_DIRECT_SAMPLE |
                                   SND_SEQ_PORT_TYPE_SAMPLE | SND_SEQ_PORT_TYPE_SYNTHESIZER;
constexpr unsigned writableBits = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

// `step` is a verb phrase that completes "Cannot ...", and `error` is the negative code an ALSA
// call returned, so "drain output" gives "Cannot drain output - " and the library's text for the
// code.
MidiResult alsaFailure(MidiResult code, const std::string& step, int error) {
  return failWith(code, "Cannot " + step + " - " + snd_strerror(error));
}

// A copy of what the library reported at the time of the query. It holds no pointers into ALSA's
// structures and so outlives them.
struct PortInfo {
  snd_seq_addr_t address;
  std::string clientName;
  std::string portName;
  unsigned type;
};

// Gives for example "128:0 Synth" for port 0 of client 128 named "Synth". The address fields are
// bytes, but to_string promotes them, so they print as numbers and not as characters.
std::string describe(const PortInfo& port) {
  return std::to_string(port.address.client) + ":" + std::to_string(port.address.port) + " " + port.clientName;
}

// Every port that takes subscriptions for writing, but our own client's.
std::vector<PortInfo> writablePorts(snd_seq_t* seq) {
  std::vector<PortInfo> ports;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  // Both structures live on this function's stack and are reused for each query, so they need no
  // free and must not be referred to after the return.
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  // The query moves on to the next higher id, so -1 makes it start with client 0.
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    if (id == snd_seq_client_id(seq) || id == SND_SEQ_CLIENT_SYSTEM) continue;
    snd_seq_port_info_set_client(port, id);
    // Must be reset for each client, because the inner loop leaves the number of the previous
    // client's last port here.
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0) {
      // Both bits are required: a port that can be written to but takes no subscription is left
      // out, since openSequencerOn has to connect to it.
      if ((snd_seq_port_info_get_capability(port) & writableBits) != writableBits) continue;
      // The address and both names are copied here because the next query overwrites the
      // structures they come from.
      ports.push_back({*snd_seq_port_info_get_addr(port), snd_seq_client_info_get_name(client),
                       snd_seq_port_info_get_name(port), snd_seq_port_info_get_type(port)});
    }
  }
  return ports;
}

bool isSynth(const PortInfo& port) { return (port.type & synthTypeBits) != 0; }
bool forwardsOnly(const PortInfo& port) { return port.clientName == "Midi Through"; }

std::string portList(snd_seq_t* seq) {
  std::string list;
  for (const PortInfo& port : writablePorts(seq))
    list += (list.empty() ? "" : ", ") + describe(port) + " (" + port.portName + ")";
  // The list ends up inside an error sentence, so an empty one must still read as a word.
  return list.empty() ? "none" : list;
}

PortInfo infoOf(snd_seq_t* seq, snd_seq_addr_t address) {
  // The address is kept whatever happens. A lookup that fails leaves its name empty or the type 0,
  // which isSynth then takes for no synthesizer.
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

class SequencerOutput final : public OutputBackend {
 public:
  // Takes over the open client. `port` must be a port of that same client, already connected to
  // the destinations.
  SequencerOutput(Sequencer seq, int port, std::vector<PortInfo> destinations)
      : seq_(std::move(seq)), port_(port), destinations_(std::move(destinations)) {}

  // send passes each message on at once and ignores its second argument, so a message has to be
  // handed over at the moment it is due.
  bool realTime() const override { return true; }

  std::string name() const override {
    std::string names;
    for (const PortInfo& d : destinations_) names += (names.empty() ? "" : ", ") + describe(d);
    return names;
  }

  MidiResult send(std::uint32_t message, std::uint64_t) override {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    const std::uint8_t status = statusOf(message);
    const int channel = status & 0x0F;
    // The high half of the status is the kind of message, the low half the channel: 0x93 is a
    // note-on for channel 3. Kinds without a case are refused before anything is sent, so 0xE3
    // fails with "Cannot send MIDI status 227".
    switch (status & 0xF0) {
      case 0x90: snd_seq_ev_set_noteon(&event, channel, data1Of(message), data2Of(message)); break;
      case 0x80: snd_seq_ev_set_noteoff(&event, channel, data1Of(message), data2Of(message)); break;
      case 0xC0: snd_seq_ev_set_pgmchange(&event, channel, data1Of(message)); break;
      case 0xB0: snd_seq_ev_set_controller(&event, channel, data1Of(message), data2Of(message)); break;
      default: return failWith(midiInvalidParameter, "Cannot send MIDI status " + std::to_string(status));
    }
    snd_seq_ev_set_source(&event, port_);
    // Marks the event to bypass the sequencer's queues, so no time stamp has to be set.
    snd_seq_ev_set_direct(&event);
    MidiResult result = midiOk;
    // The event is addressed to each port in turn rather than to the subscribers, so an error can
    // name its destination. A failure doesn't stop the loop: the others still get the message, and
    // the first error is the one returned.
    for (const PortInfo& d : destinations_) {
      snd_seq_ev_set_dest(&event, d.address.client, d.address.port);
      const int sent = snd_seq_event_output_direct(seq_.get(), &event);
      if (sent < 0 && result == midiOk) result = alsaFailure(midiError, "send to " + describe(d), sent);
    }
    return result;
  }

  MidiResult finish(std::uint64_t) override {
    // Direct events leave at once; draining makes sure nothing is still
    // buffered in the library when the client closes.
    const int drained = snd_seq_drain_output(seq_.get());
    // Closes the client even when draining failed. The handle is null from here on, so no send may
    // follow.
    seq_.reset();
    return drained < 0 ? alsaFailure(midiError, "drain output", drained) : midiOk;
  }

  // Ends like finish, but has no result to return and so drops the drain's error.
  void abandon() override {
    snd_seq_drain_output(seq_.get());
    seq_.reset();
  }

 private:
  Sequencer seq_;
  int port_;
  // Kept after connecting, because send needs the addresses, and name and the error texts need the
  // client names.
  std::vector<PortInfo> destinations_;
};

// The first port that announces itself as a synthesizer, never "Midi Through",
// which forwards to nothing.
bool findSynthPort(snd_seq_t* seq, PortInfo& found) {
  for (const PortInfo& port : writablePorts(seq)) {
    if (!isSynth(port) || forwardsOnly(port)) continue;
    // `found` is written only when the result is true. The first match is the one with the lowest
    // client number, then the lowest port.
    found = port;
    return true;
  }
  return false;
}

MidiResult parseDestinations(snd_seq_t* seq, std::string_view list, std::vector<PortInfo>& destinations) {
  std::string text(list);
  std::size_t begin = 0;
  // With "128:0,129:0" (11 characters) the items start at 0 and 6, then begin becomes 12 and the
  // loop ends. The <= means that an empty list or a trailing comma still yields an empty item,
  // which goes to the parser like the others.
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(begin, end - begin);
    snd_seq_addr_t address;
    const int parsed = snd_seq_parse_address(seq, &address, one.c_str());
    // One bad item fails the whole list, though the ports parsed before it stay in `destinations`.
    if (parsed < 0) {
      return failWith(midiBadDeviceId, "No sequencer port matches \"" + one + "\" - " + snd_strerror(parsed) +
                                           ". Ports that would do: " + portList(seq) + ".");
    }
    destinations.push_back(infoOf(seq, address));
    begin = end + 1;
  }
  return midiOk;
}

// Opens the sequencer as the client "Plinkotone". The one line that says
// why it cannot: most often a kernel or a container without it.
MidiResult openClient(Sequencer& seq) {
  // Must come before the open, whose failure the library would otherwise print itself.
  quietAlsaLibrary();
  snd_seq_t* raw = nullptr;
  const int opened = snd_seq_open(&raw, "default", SND_SEQ_OPEN_OUTPUT, 0);
  if (opened == -ENOENT)
    return failWith(midiNoDriver, "ALSA sequencer: /dev/snd/seq is missing (no sequencer in this kernel)");
  if (opened < 0) return failWith(midiNoDriver, std::string("ALSA sequencer: cannot open it - ") + snd_strerror(opened));
  // Ownership starts only after a successful open, so on failure `seq` is left as it was.
  seq.reset(raw);
  snd_seq_set_client_name(seq.get(), "Plinkotone");
  return midiOk;
}

const char* outputPortsValue() {
  const char* alsaPorts = std::getenv("ALSA_OUTPUT_PORTS");
  // A variable that is set but empty counts as unset, so callers need only test for null.
  return alsaPorts != nullptr && *alsaPorts != '\0' ? alsaPorts : nullptr;
}

// Opens the sequencer on the ports that `choice` names; with no choice, on
// ALSA_OUTPUT_PORTS when `outputPorts`, else on the first synthesizer port.
MidiResult openSequencerOn(std::string_view choice, bool outputPorts, std::unique_ptr<OutputBackend>& output) {
  const char* alsaPorts = outputPortsValue();
  // Unset, it offers nothing to try, and so no reason either.
  if (choice.empty() && outputPorts && alsaPorts == nullptr) return failWith(midiBadDeviceId, "");
  Sequencer seq;
  if (const MidiResult opened = openClient(seq); opened != midiOk) return opened;
  // The port is readable and open to read subscriptions because events flow out of it to the
  // destinations.
  const int port = snd_seq_create_simple_port(seq.get(), "Plinkotone", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return alsaFailure(midiError, "create a sequencer port", port);

  std::vector<PortInfo> destinations;
  if (!choice.empty() || outputPorts) {
    // alsaPorts can't be null when it is used here: an empty choice gets into this branch only
    // with outputPorts set, and that pair with a null value has returned above.
    const MidiResult parsed = parseDestinations(seq.get(), choice.empty() ? alsaPorts : choice, destinations);
    if (parsed != midiOk) return parsed;
  } else {
    PortInfo synth;
    if (!findSynthPort(seq.get(), synth)) {
      // Counts the ports anew for the message, Midi Through included, so the number can be above
      // zero although none was suitable.
      const std::size_t ports = writablePorts(seq.get()).size();
      return failWith(midiNoDevice, "ALSA sequencer: none of its " + std::to_string(ports) +
                                        " ports announces a synthesizer (Midi Through forwards to nothing)");
    }
    destinations.push_back(synth);
  }
  for (const PortInfo& d : destinations) {
    const int connected = snd_seq_connect_to(seq.get(), port, d.address.client, d.address.port);
    if (connected < 0) {
      // A busy port gets its own code, so it can be told from other failures. Returning here
      // closes the client, which also drops the connections already made.
      return alsaFailure(connected == -EBUSY ? midiAllocated : midiError,
                         "connect to " + std::to_string(d.address.client) + ":" + std::to_string(d.address.port),
                         connected);
    }
  }
  // `output` is assigned only now, so every failure above leaves the caller's pointer untouched.
  output = std::make_unique<SequencerOutput>(std::move(seq), port, std::move(destinations));
  return midiOk;
}

MidiResult openSequencer(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  return openSequencerOn(choice, false, output);
}

MidiResult openOutputPorts(std::string_view, std::unique_ptr<OutputBackend>& output) {
  return openSequencerOn({}, true, output);
}

// Claims any text that doesn't look like a file path. Whether a port matches is decided only in
// parseDestinations, when the output is opened.
bool claimsAddress(std::string_view choice) { return !choice.empty() && !looksLikeFilePath(choice); }

std::string address(const PortInfo& port) {
  return std::to_string(port.address.client) + ":" + std::to_string(port.address.port);
}

void listSequencer(OutputList& entries) {
  Sequencer seq;
  if (openClient(seq) != midiOk) {
    // Both messages of openClient start with this prefix, which is cut off by its length, so the
    // texts there and here must change together.
    entries.push_back({"", failureLines(midiNoDriver).front().substr(std::string("ALSA sequencer: ").size())});
    return;
  }
  PortInfo synth{};
  const bool hasSynth = findSynthPort(seq.get(), synth);
  const std::vector<PortInfo> ports = writablePorts(seq.get());
  for (const PortInfo& port : ports) {
    std::string what = port.clientName + ": " + port.portName;
    // Tested before isSynth, as in findSynthPort, so that a forwarding port is never listed as a
    // synthesizer.
    if (forwardsOnly(port)) {
      what += " (forwards to nothing)";
    } else if (isSynth(port)) {
      what += ", a synthesizer";
    }
    if ((port.type & SND_SEQ_PORT_TYPE_HARDWARE) != 0) what += ", hardware";
    // Client and port must both match, since one client can have several ports. hasSynth keeps the
    // zeroed `synth` from counting as address 0:0.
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
  // The order matters: the list can be parsed only with an open client. Either failure gives the
  // same line.
  if (openClient(seq) != midiOk || parseDestinations(seq.get(), alsaPorts, destinations) != midiOk) {
    entries.push_back({"", "ALSA_OUTPUT_PORTS=" + std::string(alsaPorts) + " names no sequencer port there is"});
    return;
  }
  std::string names;
  for (const PortInfo& d : destinations) names += (names.empty() ? "" : ", ") + describe(d);
  entries.push_back({alsaPorts, "ALSA_OUTPUT_PORTS: " + names, true});
}
bool claimsNothing(std::string_view) { return false; }

}  // namespace

// The library would print its own lines about failures that the outputs
// already report, with the step that failed.
static void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void quietAlsaLibrary() { snd_lib_error_set_handler(ignoreAlsaError); }

// The initializers are positional, so their order must follow the fields of BackendDescriptor.
const BackendDescriptor alsaSequencerBackend = {
    "ALSA sequencer", "an ALSA sequencer address such as 128:0 or a client name (aconnect -l lists them)",
    claimsAddress, openSequencer, 3, listSequencer};

// The ALSA utilities' convention comes first in the default output.
const BackendDescriptor alsaOutputPortsBackend = {"ALSA_OUTPUT_PORTS", nullptr, claimsNothing, openOutputPorts, 1,
                                                   listOutputPorts};
