#include "run_driver.h"

#include "console.h"
#include "decimal.h"
#include "events.h"
#include "playback.h"
#include "user_hints.h"

const char builtInTune[] =
    "Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3"
    "Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3";

namespace {

constexpr int defaultTempo = 50;

#ifndef PLINKOTONE_VERSION
#define PLINKOTONE_VERSION "unknown"
#endif

// After the usage text, where to read on: the version, the manual and the
// list of outputs, in the words of the platform's shell (standard output
// keeps the usage text alone).
void pointOnwards() {
  complain("version " PLINKOTONE_VERSION);
  complain("the manual: %s", manualPlace().c_str());
  for (const std::string& line : outputHint("the outputs this machine has", "list", true, " (help: also the settings)"))
    complain("%s", line.c_str());
}

}  // namespace

int runDriver(int argc, const char* const argv[]) {
  tempo = defaultTempo;
  int result = 0;
  switch (argc) {
    case 1:
      say("No Args Supplied, Runing Default Tune...\n");
      result = playNoteString(builtInTune, builtInTuneNotes);
      break;
    case 4: {
      const int tempoFactor = readDecimal(argv[3]);
      if (tempoFactor > 0) {
        tempo = defaultTempo / tempoFactor;
      } else {
        say("tempoFactor must be > 0, using default tempo.\n");
      }
      [[fallthrough]];
    }
    case 3:
      result = playNoteString(argv[1], readDecimal(argv[2]));
      break;
    default:
      say("Correct Usage: Plinkotone [noteString] [noOfNotes]?[tempoFactor]\n"
          "noteString of the form NPONPONPO...NPO, N-Note (A-G), P-Pitch(' '/'#'), O-Octave(0-9.\n)");
      pointOnwards();
      break;
  }
  say("Exiting, Code %d\n", result);
  return result;
}
