// A build without RealtimeKit: real-time scheduling only where the system
// grants it directly.
#include <cerrno>

#include "realtime_kit.h"

int askRealtimeKit(int, std::int64_t) { return -ENOSYS; }
int askRealtimeKitForThread(std::int64_t, int, std::int64_t) { return -ENOSYS; }
