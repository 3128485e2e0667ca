#include "jack_ports.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include "backends.h"
#include "error_text.h"
#include "playback_services.h"

namespace {

void quiet(const char*) {}

// Owns an array of names that JACK allocated, which must go back through jack_free. Copying is
// barred because two owners would free it twice. The array is null when nothing matched, so loops
// over it test the pointer before the entry.
struct PortList {
  explicit PortList(const char** list) : names(list) {}
  ~PortList() {
    if (names != nullptr) jack_free(names);
  }
  PortList(const PortList&) = delete;
  PortList& operator=(const PortList&) = delete;
  const char** names;
};

// The names are copied into strings, as the server's array is freed on return.
std::vector<std::string> midiInputs(jack_client_t* client) {
  const PortList ports(jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput));
  std::vector<std::string> names;
  for (const char** p = ports.names; p != nullptr && *p != nullptr; ++p) names.emplace_back(*p);
  return names;
}

// "fluidsynth-midi:midi_00" gives "fluidsynth-midi"; text without a colon comes back whole.
std::string clientOf(const std::string& port) { return port.substr(0, port.find(':')); }

bool hasAudioOutputs(jack_client_t* client, const std::string& clientName) {
  const PortList ports(jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput));
  for (const char** p = ports.names; p != nullptr && *p != nullptr; ++p)
    if (clientOf(*p) == clientName) return true;
  return false;
}

}  // namespace

void quietJackLibrary() {
  // Every client that FluidSynth opens as well: the library reads this
  // before it would start a server.
  setenv("JACK_NO_START_SERVER", "1", 0);
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
}

namespace {

// What the bits of a failed jack_client_open's status mean, in words.
std::string statusWords(unsigned status) {
  static const struct {
    unsigned bit;
    const char* words;
  } meanings[] = {{JackInvalidOption, "an option the server does not know"},
                  {JackNameNotUnique, "the client name is taken"},
                  {JackServerFailed, "no connection to the server"},
                  {JackServerError, "a communication error with the server"},
                  {JackNoSuchClient, "no such client"},
                  {JackLoadFailure, "an internal client could not load"},
                  {JackInitFailure, "an internal client could not start"},
                  {JackShmFailure, "the server's shared memory could not be reached"},
                  {JackVersionError, "the server speaks another protocol version"},
                  {JackBackendError, "the server's driver failed"},
                  {JackClientZombie, "the client was thrown out by the server"}};
  std::string words;
  for (const auto& meaning : meanings)
    if ((status & meaning.bit) != 0) words += (words.empty() ? "" : ", ") + std::string(meaning.words);
  return words.empty() ? "the open failed" : words;
}

MidiResult noServer() {
  const std::string sockets = pipeWireRemoteSockets();
  if (!sockets.empty())
    return failWith(midiNoDriver, "JACK: no server \"" + jackServerName() +
                                      "\" is running, and no PipeWire socket at " + sockets + " (PIPEWIRE_REMOTE)");
  return failWith(midiNoDriver, "JACK: no server \"" + jackServerName() + "\" is running (none is ever started)");
}

// An open on a thread of its own: jack_client_open waits for the server's
// answer, which a stopped server (SIGSTOP, a debugger) never gives, and the
// interrupting signals are blocked while the program waits for it.
struct PendingOpen {
  std::string name;
  jack_client_t* client = nullptr;
  jack_status_t status{};
  std::atomic<bool> done{false};
  int wake = -1;
  ~PendingOpen() { closeWake(wake); }
};

// The client, or nullptr with `status`; nullptr with `interrupted` set when
// an interrupting signal came first: the open is then left to go on, or not,
// until the program ends, and the client it may still give is never used.
jack_client_t* openInterruptibly(const char* name, jack_status_t& status, bool& interrupted) {
  auto pending = std::make_shared<PendingOpen>();
  pending->name = name;
  pending->wake = openWake();
  std::thread opener([pending] {
    pending->client = jack_client_open(pending->name.c_str(), JackNoStartServer, &pending->status);
    pending->done.store(true, std::memory_order_release);
    wakeUp(pending->wake);
  });
  for (;;) {
    const int signal = waitForWake(pending->wake, 50'000'000);
    if (pending->done.load(std::memory_order_acquire)) break;
    if (signal == 0) continue;
    if (isPauseSignal(signal)) {
      stopUntilContinued();
      continue;
    }
    opener.detach();
    interrupted = true;
    return nullptr;
  }
  opener.join();
  status = pending->status;
  return pending->client;
}

}  // namespace

// The name is the one asked for unless a client has it already: JACK then
// gives a free one (Plinkotone-01). A communication error as the server
// takes several clients at once is tried again a few times. An interrupting
// signal ends the wait for a server that does not answer: midiInterrupted.
MidiResult openJackClient(const char* name, JackClient& client) {
  quietJackLibrary();
  if (!jackServerMayRun()) return noServer();
  jack_status_t status{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool interrupted = false;
    client.reset(openInterruptibly(name, status, interrupted));
    if (interrupted) return failWith(midiInterrupted, "the JACK server " + jackServerName() + " did not answer");
    if (client) return midiOk;
    if ((status & JackServerFailed) != 0) return noServer();
    if ((status & JackServerError) == 0) break;
    usleep(50'000);
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
  return failWith(midiError, std::string("JACK: cannot open a client - status 0x") + hex + " (" +
                                 statusWords(static_cast<unsigned>(status)) + ")");
}

namespace {

struct PendingClose {
  jack_client_t* client = nullptr;
  bool deactivate = true;
  std::atomic<bool> done{false};
  int wake = -1;
  ~PendingClose() { closeWake(wake); }
};

}  // namespace

bool closeJackClientWithin(JackClient& client, bool deactivate, std::int64_t nanos) {
  if (!client) return true;
  auto pending = std::make_shared<PendingClose>();
  pending->client = client.release();
  pending->deactivate = deactivate;
  pending->wake = openWake();
  std::thread closer([pending] {
    if (pending->deactivate) jack_deactivate(pending->client);
    jack_client_close(pending->client);
    pending->done.store(true, std::memory_order_release);
    wakeUp(pending->wake);
  });
  // The run's signals wait for its end, which this is part of.
  const std::int64_t until = clockNanos() + nanos;
  for (std::int64_t left = nanos; !pending->done.load(std::memory_order_acquire) && left > 0;
       left = until - clockNanos())
    waitForWakeThroughSignals(pending->wake, left);
  if (!pending->done.load(std::memory_order_acquire)) {
    closer.detach();
    return false;
  }
  closer.join();
  return true;
}

namespace {

std::string lowered(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// When nothing matches, `port` is left as it was and `exact` is false.
bool findMidiInput(jack_client_t* client, const std::string& wanted, std::string& port, bool& exact) {
  const std::vector<std::string> inputs = midiInputs(client);
  exact = false;
  for (const std::string& input : inputs) {
    if (input == wanted) {
      port = input;
      exact = true;
      return true;
    }
  }
  // "client:port" or "client", the client named whole or by its start, in
  // any case, as Windows takes device names ("fluid" for fluidsynth-midi);
  // a whole name comes before a start, and the name's own case before another.
  const std::size_t colon = wanted.find(':');
  const std::string wantedClient = wanted.substr(0, colon);
  const std::string wantedPort = colon == std::string::npos ? std::string() : wanted.substr(colon + 1);
  // Four passes over all the inputs, strictest first, so a better match on a later port beats a
  // looser one on an earlier port. "FLUID" finds fluidsynth-midi:midi_00 only in the fourth pass,
  // by its start and in any case.
  for (bool whole : {true, false}) {
    for (bool anyCase : {false, true}) {
      const auto fold = [anyCase](const std::string& text) { return anyCase ? lowered(text) : text; };
      for (const std::string& input : inputs) {
        const std::string owner = fold(clientOf(input));
        const std::string name = fold(wantedClient);
        const bool clientMatches = whole ? owner == name : owner.rfind(name, 0) == 0;
        if (!clientMatches) continue;
        // Only the client may be shortened: "fluid:midi" does not find fluidsynth-midi:midi_00,
        // since the port part must match to its end. Folding works byte by byte and keeps the
        // length, so the folded owner's size still marks the colon in the unfolded name.
        if (colon == std::string::npos || fold(input.substr(owner.size() + 1)) == fold(wantedPort)) {
          port = input;
          return true;
        }
      }
    }
  }
  return false;
}

namespace {

bool isPhysical(jack_client_t* client, const std::string& name) {
  // A port that has gone since it was listed gives null and counts as not physical.
  jack_port_t* p = jack_port_by_name(client, name.c_str());
  return p != nullptr && (jack_port_flags(p) & JackPortIsPhysical) != 0;
}

bool isSynthInput(jack_client_t* client, const std::string& input) {
  const std::string owner = clientOf(input);
  // Audio outputs are looked for under the same client name, so a synthesizer whose audio and MIDI
  // belong to separate clients is not recognised.
  return owner != jack_get_client_name(client) && !isPhysical(client, input) && hasAudioOutputs(client, owner);
}

}  // namespace

bool findSynthMidiInput(jack_client_t* client, std::string& port) {
  for (const std::string& input : midiInputs(client)) {
    if (isSynthInput(client, input)) {
      port = input;
      return true;
    }
  }
  return false;
}

void listJackInputs(jack_client_t* client, OutputList& entries) {
  std::string pick;
  const bool hasSynth = findSynthMidiInput(client, pick);
  for (const std::string& input : midiInputs(client)) {
    if (clientOf(input) == jack_get_client_name(client)) continue;
    std::string what = "MIDI input of " + clientOf(input);
    if (isPhysical(client, input)) {
      what += ", hardware";
    } else if (isSynthInput(client, input)) {
      what += ", a synthesizer";
    } else {
      what += " (no audio outputs: not a synthesizer)";
    }
    // The mark depends on hasSynth too, as `pick` stays empty when no synthesizer was found.
    entries.push_back({"jack:" + input, what, hasSynth && input == pick});
  }
  // This looks at the caller's whole list, so the line is added only if nothing was in it
  // beforehand either.
  if (entries.empty()) entries.push_back({"", "the server \"" + jackServerName() + "\" has no MIDI input port"});
}

std::string listMidiInputs(jack_client_t* client) {
  std::string list;
  for (const std::string& input : midiInputs(client)) list += (list.empty() ? "" : ", ") + input;
  return list.empty() ? "none" : list;
}

// Positive numbers are read as errno values; others, such as -1, have no such text and are shown
// as "error -1".
std::string jackErrorText(int error) { return error > 0 ? std::strerror(error) : "error " + std::to_string(error); }

// The probe client is closed again on return; `reason` is written only on failure.
bool jackServerAnswers(std::string& reason) {
  JackClient client;
  const MidiResult opened = openJackClient("Plinkotone-probe", client);
  if (opened == midiOk) return true;
  const std::vector<std::string> lines = failureLines(opened);
  reason = lines.empty() ? "JACK: no server answers" : lines.front();
  return false;
}

// An empty result means either that no client could be opened or that no output of that client
// reaches a hardware port.
std::string jackAudioConnections(const char* clientName) {
  JackClient client;
  if (openJackClient("Plinkotone-ports", client) != midiOk) return {};
  const PortList ports(jack_get_ports(client.get(), nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput));
  std::string list;
  for (const char** p = ports.names; p != nullptr && *p != nullptr; ++p) {
    if (clientOf(*p) != clientName) continue;
    // These ports belong to another client, so the call that takes a client is needed:
    // jack_port_get_connections answers only for the caller's own ports.
    const PortList links(jack_port_get_all_connections(client.get(), jack_port_by_name(client.get(), *p)));
    for (const char** l = links.names; l != nullptr && *l != nullptr; ++l) {
      jack_port_t* link = jack_port_by_name(client.get(), *l);
      // Links to other programs, such as a recorder, are passed over; a hardware port fed by two
      // outputs is listed twice.
      if (link == nullptr || (jack_port_flags(link) & JackPortIsPhysical) == 0) continue;
      if (!list.empty()) list += ", ";
      list += *l;
    }
  }
  return list;
}
