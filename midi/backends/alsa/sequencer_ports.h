// The ALSA sequencer's ports as the program finds them: the client handle,
// the writable ports, a destination list parsed, the listing of outputs.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends.h"
#include "error_text.h"

namespace alsa_seq {

struct SequencerCloser {
  void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
using Sequencer = std::unique_ptr<snd_seq_t, SequencerCloser>;

struct PortInfo {
  snd_seq_addr_t address;
  std::string clientName;
  std::string portName;
  unsigned type;
};

MidiResult alsaFailure(MidiResult code, const std::string& step, int error);
std::string describe(const PortInfo& port);
// Every port that takes subscriptions for writing, but our own client's.
std::vector<PortInfo> writablePorts(snd_seq_t* seq);
PortInfo infoOf(snd_seq_t* seq, snd_seq_addr_t address);
// The first port that announces itself as a synthesizer, never "Midi Through".
bool findSynthPort(snd_seq_t* seq, PortInfo& found);
// The ports that a comma-separated list names; `byName` tells whether any of
// them was looked up by a name.
MidiResult parseDestinations(snd_seq_t* seq, std::string_view list, std::vector<PortInfo>& destinations, bool& byName);
// Opens the sequencer as the client "Plinkotone".
MidiResult openClient(Sequencer& seq, int streams = SND_SEQ_OPEN_OUTPUT);
// ALSA_OUTPUT_PORTS when set and not empty, else null.
const char* outputPortsValue();
void listSequencer(OutputList& entries);
void listOutputPorts(OutputList& entries);

}  // namespace alsa_seq
