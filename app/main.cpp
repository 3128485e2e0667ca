#include <csignal>

#include "console.h"
#include "run_driver.h"
#include "standard_streams.h"

int main(int argc, char* argv[]) {
  openMissingStandardStreams();
  errorsShareOutputsTerminal = outputAndErrorShareATerminal();
#ifdef SIGPIPE
  // The tune is what the program is for; its messages only show progress.
  // When their reader has gone (Ctrl-C in a pipeline reaches it too), the
  // program still releases its notes, closes its output and reports why.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  return runDriver(argc, argv);
}
