// The program with the test build's hooks, for the file output tests:
//   PLINKOTONE_TEST_SIGNAL_AT=STEP:N  sends signal N to itself at one step of
//     the run's end: last-event, tail, complete (the file complete, not yet in
//     place) or in-place;
//   PLINKOTONE_TEST_NAMED_FILES=1  writes files under a temporary name, as on
//     a file system that cannot make unnamed files.
// Otherwise it is the program itself.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "atomic_file.h"
#include "run_driver.h"
#include "standard_streams.h"

namespace {

FinishingStep hookedStep = FinishingStep::lastEventSent;
int hookedSignal = 0;

void sendSignal(FinishingStep step) {
  if (step == hookedStep && hookedSignal != 0) std::raise(hookedSignal);
}

bool readStep(const std::string& name, FinishingStep& step) {
  const struct {
    const char* name;
    FinishingStep step;
  } steps[] = {{"last-event", FinishingStep::lastEventSent},
               {"tail", FinishingStep::duringTail},
               {"complete", FinishingStep::fileComplete},
               {"in-place", FinishingStep::fileInPlace}};
  for (const auto& known : steps) {
    if (name == known.name) {
      step = known.step;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  openMissingStandardStreams();
  std::signal(SIGPIPE, SIG_IGN);
  if (const char* at = std::getenv("PLINKOTONE_TEST_SIGNAL_AT"); at != nullptr && *at != '\0') {
    const std::string value = at;
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || !readStep(value.substr(0, colon), hookedStep)) return 99;
    hookedSignal = std::atoi(value.c_str() + colon + 1);
    setFinishingHook(sendSignal);
  }
  if (const char* named = std::getenv("PLINKOTONE_TEST_NAMED_FILES"); named != nullptr && std::strcmp(named, "1") == 0)
    allowUnnamedFiles(false);
  return runDriver(argc, argv);
}
