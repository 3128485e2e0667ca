#include "backends.h"

namespace {

// In the order in which they claim a value of PLINKOTONE_OUTPUT: the
// sequencer takes any address, so it comes last. The default output tries
// them by their defaultOrder: ALSA_OUTPUT_PORTS, a JACK synthesizer, a
// sequencer synthesizer, the built-in synthesizer.
const BackendDescriptor* const table[] = {
    &midiFileBackend,
    &pianoRollBackend,
    &textListingBackend,
    &csvListingBackend,
#ifdef PLINKOTONE_WITH_FLUIDSYNTH
    &synthFileBackend,
    &synthBackend,
#endif
#ifdef PLINKOTONE_WITH_WINMM
    &midiMapperBackend,
#endif
#ifdef PLINKOTONE_WITH_JACK
    &jackMidiBackend,
#endif
#ifdef PLINKOTONE_WITH_ALSA
    &alsaOutputPortsBackend,
    &alsaSequencerBackend,
#endif
};

}  // namespace

BackendTable configuredBackends() { return {table, static_cast<int>(sizeof table / sizeof table[0])}; }
