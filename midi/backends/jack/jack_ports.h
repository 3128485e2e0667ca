#pragma once
// What the JACK outputs need to know of a JACK server: its clients' ports,
// and a client of ours that never starts a server by surprise.
#include <jack/jack.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backends.h"
#include "output_backend.h"
#include "result.h"

struct JackClientCloser {
  void operator()(jack_client_t* c) const { jack_client_close(c); }
};
using JackClient = std::unique_ptr<jack_client_t, JackClientCloser>;

// Opens a client on the running server (JACK_DEFAULT_SERVER names it), never
// starting one, with the library's own messages kept off the terminal.
MidiResult openJackClient(const char* name, JackClient& client);

// Deactivates (with `deactivate`) and closes the client: both wait for the
// server's answer, which a server stopped since its last cycle never gives,
// so they run on a thread of their own, and after `nanos` the client is left
// to that thread and the program's end. True when closed in time; false
// when left, in which case whatever its callbacks use must stay too.
bool closeJackClientWithin(JackClient& client, bool deactivate, std::int64_t nanos);

// The MIDI input ports of the server, each with the value that selects it;
// the first synthesizer is marked as the default's pick.
void listJackInputs(jack_client_t* client, OutputList& entries);

// The full name of the JACK MIDI input port that `wanted` names: a port
// ("fluidsynth-midi:midi_00") or a client, meaning its first MIDI input port;
// a client may be named by its start, in any case ("FLUID:midi_00"). `exact`
// tells whether `wanted` was the port's full name.
bool findMidiInput(jack_client_t* client, const std::string& wanted, std::string& port, bool& exact);

// The first MIDI input port of a synthesizer: a client, other than ours and
// other than the hardware, that has a MIDI input and audio outputs.
bool findSynthMidiInput(jack_client_t* client, std::string& port);

// The MIDI input ports there are, for messages ("none" when there are none).
std::string listMidiInputs(jack_client_t* client);

// Words for a JACK error number.
std::string jackErrorText(int error);
