// RealtimeKit, the system service that desktop sessions use to give their
// sound servers real-time scheduling without root.
#include "realtime_kit.h"

#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

namespace {

constexpr const char* service = "org.freedesktop.RealtimeKit1";
constexpr const char* objectPath = "/org/freedesktop/RealtimeKit1";

std::int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Closed without a flush: a flush waits, without a deadline, for a bus that
// never finished the handshake (a stuck daemon), and nothing sent needs it.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

struct Reply {
  bool arrived = false;
  int error = 0;  // negative errno of a D-Bus error reply
  std::unique_ptr<sd_bus_message, MessageDeleter> message;
};

int keepReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* reply = static_cast<Reply*>(userdata);
  reply->arrived = true;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    const int error = sd_bus_message_get_errno(message);
    reply->error = error > 0 ? -error : -EIO;
  } else {
    reply->message.reset(sd_bus_message_ref(message));
  }
  return 1;
}

// Asynchronous calls waited for to a deadline of our own: a plain blocking
// call could hang for the bus's authentication timeout (90 s) or the call
// timeout (25 s) when the bus or the daemon is stuck.
class DeadlineBus {
 public:
  explicit DeadlineBus(std::int64_t deadline) : deadline_(deadline) {}

  int open() {
    sd_bus* bus = nullptr;
    const int opened = sd_bus_open_system(&bus);
    if (opened < 0) return opened;
    bus_.reset(bus);
    return 0;
  }

  // Calls `member` of `interface` with one argument list and waits for the
  // reply into `reply`.
  template <typename... Args>
  int call(const char* interface, const char* member, Reply& reply, const char* types, Args... args) {
    sd_bus_slot* slot = nullptr;
    const int sent = sd_bus_call_method_async(bus_.get(), &slot, service, objectPath, interface, member, keepReply,
                                              &reply, types, args...);
    if (sent < 0) return sent;
    const std::unique_ptr<sd_bus_slot, SlotDeleter> pending(slot);
    while (!reply.arrived) {
      const int processed = sd_bus_process(bus_.get(), nullptr);
      if (processed < 0) return processed;
      if (processed > 0) continue;
      const std::int64_t left = deadline_ - monotonicNanos();
      if (left <= 0) return -ETIMEDOUT;
      const int waited = sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left / 1000) + 1);
      if (waited < 0) return waited;
    }
    return reply.error;
  }

  template <typename T>
  int property(const char* name, const char* type, T& value) {
    Reply reply;
    const int got = call("org.freedesktop.DBus.Properties", "Get", reply, "ss", service, name);
    if (got < 0) return got;
    return sd_bus_message_read(reply.message.get(), "v", type, &value);
  }

 private:
  std::int64_t deadline_;
  std::unique_ptr<sd_bus, BusDeleter> bus_;
};

}  // namespace

int askRealtimeKit(int priority, std::int64_t budgetNanos) {
  return askRealtimeKitForThread(gettid(), priority, budgetNanos);
}

int askRealtimeKitForThread(std::int64_t thread, int priority, std::int64_t budgetNanos) {
  DeadlineBus bus(monotonicNanos() + budgetNanos);
  if (const int opened = bus.open(); opened < 0) return opened;

  std::int32_t maxPriority = 0;
  if (const int got = bus.property("MaxRealtimePriority", "i", maxPriority); got < 0) return got;
  if (priority > maxPriority) return -EPERM;

  // RealtimeKit refuses a process whose real-time CPU budget it cannot
  // bound: the hard limit must be at most what it allows.
  std::int64_t maxRealTimeMicros = 0;
  if (const int got = bus.property("RTTimeUSecMax", "x", maxRealTimeMicros); got < 0) return got;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return -errno;
  const auto allowed = static_cast<rlim_t>(std::max<std::int64_t>(maxRealTimeMicros, 0));
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > allowed) {
    limit.rlim_max = allowed;
    limit.rlim_cur = std::min(limit.rlim_cur, allowed);
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return -errno;
  }

  Reply reply;
  return bus.call(service, "MakeThreadRealtime", reply, "tu", static_cast<std::uint64_t>(thread),
                  static_cast<std::uint32_t>(priority));
}
