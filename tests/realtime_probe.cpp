// Plays a short tune in real time into a recording output and tells how the
// playback thread was scheduled while it sent and after it ended, and how
// long getting that scheduling took. The program's messages are discarded;
// anything the playback says on standard error stays there.
//   realtime_probe [--rtprio N] [--uid U]
// --rtprio sets the rtprio limit and --uid drops to that user first (as root,
// in the test VM).
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "events.h"
#include "playback.h"
#include "recording_output.h"

namespace {

const char* policyName(int policy) {
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_OTHER: return "OTHER";
    case SCHED_FIFO: return "FIFO";
    case SCHED_RR: return "RR";
    default: return "UNKNOWN";
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  for (int k = 1; k + 1 < argc; k += 2) {
    const long value = std::strtol(argv[k + 1], nullptr, 10);
    if (std::strcmp(argv[k], "--rtprio") == 0) {
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (setrlimit(RLIMIT_RTPRIO, &limit) != 0) return std::perror("setrlimit"), 2;
    } else if (std::strcmp(argv[k], "--uid") == 0) {
      const auto id = static_cast<uid_t>(value);
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return std::perror("setuid"), 2;
    }
  }

  Recording recording;
  std::string during;
  tempo = 5;
  consoleOut = std::fopen("/dev/null", "w");
  const int result = playNoteString("C 4D 4E 4", 3, [&] {
    auto output = std::make_unique<RecordingOutput>(recording, true);
    output->beforeSend = [&](std::size_t index) -> MidiResult {
      if (index > 0) during += std::string(during.empty() ? "" : ",") + policyName(sched_getscheduler(0));
      return midiOk;
    };
    return adoptOutput(std::move(output));
  });
  if (result != 0 || recording.messages.size() != 7) return 1;
  // The program change goes out just before playback asks for its scheduling.
  const double grantMs = static_cast<double>(recording.messages[1].sentNanos - recording.messages[0].sentNanos) / 1e6;
  std::printf("during %s\nafter %s\ngrant_ms %.3f\n", during.c_str(), policyName(sched_getscheduler(0)), grantMs);
  return 0;
}
