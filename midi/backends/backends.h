#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "output_backend.h"

// Every backend this build can have; the table in backends.cpp lists the ones
// that it was configured with.
extern const BackendDescriptor midiFileBackend;
extern const BackendDescriptor pianoRollBackend;
extern const BackendDescriptor textListingBackend;
extern const BackendDescriptor csvListingBackend;
extern const BackendDescriptor alsaSequencerBackend;
extern const BackendDescriptor synthBackend;
extern const BackendDescriptor synthFileBackend;
extern const BackendDescriptor midiMapperBackend;
extern const BackendDescriptor jackMidiBackend;
extern const BackendDescriptor alsaOutputPortsBackend;

// Keeps the ALSA library's own error lines off the terminal (the sequencer,
// and FluidSynth's ALSA audio driver, report failures through us instead).
void quietAlsaLibrary();

// Keeps every JACK client of the program, FluidSynth's included, from
// starting a JACK server, and the JACK library's lines off the terminal.
void quietJackLibrary();

// Whether a JACK server answers (one is never started); when not, the line
// that says so.
bool jackServerAnswers(std::string& reason);

// The server that JACK_DEFAULT_SERVER names, else "default"; and whether its
// socket is there (no JACK server can answer without one).
std::string jackServerName();
bool jackServerMayRun();
// The PipeWire sockets looked for when PIPEWIRE_REMOTE is set, comma
// separated; empty when it is not.
std::string pipeWireRemoteSockets();

// Opens a file output: makes it, opens it on the path, and hands it over
// only when that worked.
template <typename Output, typename... Args>
MidiResult openFileOutput(std::string_view path, std::unique_ptr<OutputBackend>& output, Args... args) {
  auto file = std::make_unique<Output>(args...);
  const MidiResult opened = file->open(std::string(path));
  if (opened == midiOk) output = std::move(file);
  return opened;
}

// The physical ports (the speakers) that a JACK client's audio outputs are
// connected to, comma separated; empty when there are none or no JACK server
// answers.
std::string jackAudioConnections(const char* clientName);

struct BackendTable {
  const BackendDescriptor* const* entries;
  int count;
};

BackendTable configuredBackends();
