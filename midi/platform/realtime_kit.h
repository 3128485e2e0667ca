#pragma once
#include <cstdint>

// Asks RealtimeKit, on the system D-Bus, to make the calling thread a
// real-time thread at `priority` (it grants SCHED_RR with reset-on-fork).
// Lowers the hard RLIMIT_RTTIME to what RealtimeKit requires first. Gives up
// once `budgetNanos` have passed, whatever the bus or the daemon do. Returns
// 0 when granted, else a negative errno (-EACCES: refused; -ENOENT: no bus;
// -ETIMEDOUT: no answer in time).
int askRealtimeKit(int priority, std::int64_t budgetNanos);

// The same for another thread of the calling process.
int askRealtimeKitForThread(std::int64_t thread, int priority, std::int64_t budgetNanos);
