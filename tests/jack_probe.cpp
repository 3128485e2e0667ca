// A JACK client that measures its server: the real frame rate (the frames
// its cycles advance by against this process's CLOCK_MONOTONIC) and the MIDI
// messages that reach its input port probe:midi_in, counted in the process
// callback itself, so that none is lost however many come in a cycle.
//   jack_probe SECONDS [--messages]
// Prints "ready" once active; after SECONDS, or at SIGINT/SIGTERM, prints
// "RATE PPM MESSAGES": frames per second, its distance from the nominal
// rate in ppm, and the messages received; with --messages, then a line
// "FRAME STATUS DATA1 DATA2" for each message, at the frame it came on.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

jack_client_t* client = nullptr;
jack_port_t* input = nullptr;
std::atomic<bool> stop{false};
std::atomic<std::uint64_t> messages{0};

// Each message as it came, kept in the process callback for the end.
struct Received {
  jack_nframes_t frame;
  unsigned char bytes[3];
};
constexpr std::size_t kMaxKept = std::size_t{1} << 18;
std::vector<Received> kept(kMaxKept);
std::atomic<std::size_t> keptCount{0};

// Each cycle's first frame and when its callback started, kept for the end:
// a wake-up is only ever late, so the rate is measured between the cycles
// that woke the least late (below), not between single cycles, any of which
// a busy machine may have delayed by milliseconds.
struct Cycle {
  std::int64_t nanos;
  jack_nframes_t frame;
};
constexpr std::size_t kMaxCycles = std::size_t{1} << 21;
std::vector<Cycle> cycles(kMaxCycles);
std::atomic<std::size_t> cycleCount{0};

std::int64_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int process(jack_nframes_t frames, void*) {
  const std::int64_t at = now();
  const std::size_t n = cycleCount.load(std::memory_order_relaxed);
  if (n < kMaxCycles) {
    cycles[n] = {at, jack_last_frame_time(client)};
    cycleCount.store(n + 1, std::memory_order_release);
  }
  void* buffer = jack_port_get_buffer(input, frames);
  const jack_nframes_t count = jack_midi_get_event_count(buffer);
  messages.fetch_add(count, std::memory_order_relaxed);
  const jack_nframes_t cycleStart = jack_last_frame_time(client);
  for (jack_nframes_t k = 0; k < count; ++k) {
    const std::size_t index = keptCount.load(std::memory_order_relaxed);
    jack_midi_event_t event;
    if (index >= kMaxKept || jack_midi_event_get(&event, buffer, k) != 0) break;
    Received& r = kept[index];
    r.frame = cycleStart + event.time;
    for (std::size_t b = 0; b < 3; ++b) r.bytes[b] = b < event.size ? event.buffer[b] : 0;
    keptCount.store(index + 1, std::memory_order_release);
  }
  return 0;
}

// Frames per second, as the median of the rates over one second between the
// least late cycles of half-second buckets (least late against a clock of
// the rate found so far: nominal, then the first pass's answer). A busy
// machine may hold the server up for a few cycles, after which a dummy
// driver's frames lag the clock for good, or make the last cycles all late;
// either spoils one or two of those rates, never their median. A run too
// short for three of them is measured between its first and last buckets.
double measuredRate(std::size_t count, double nominal) {
  if (count < 2) return 0.0;
  constexpr std::int64_t bucketNanos = 500'000'000;
  const Cycle& origin = cycles[0];
  double rate = nominal;
  for (int pass = 0; pass < 2; ++pass) {
    auto lateness = [&](const Cycle& c) {
      return static_cast<double>(c.nanos - origin.nanos) - static_cast<double>(c.frame - origin.frame) * 1e9 / rate;
    };
    std::vector<const Cycle*> points;
    std::int64_t bucket = -1;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t k = (cycles[i].nanos - origin.nanos) / bucketNanos;
      if (k != bucket) {
        bucket = k;
        points.push_back(&cycles[i]);
      } else if (lateness(cycles[i]) < lateness(*points.back())) {
        points.back() = &cycles[i];
      }
    }
    auto rateBetween = [](const Cycle& a, const Cycle& b) {
      return static_cast<double>(b.frame - a.frame) / (static_cast<double>(b.nanos - a.nanos) / 1e9);
    };
    if (points.size() < 2) return rate;
    if (points.size() < 5) {
      rate = rateBetween(*points.front(), *points.back());
      continue;
    }
    std::vector<double> rates;
    for (std::size_t i = 0; i + 2 < points.size(); ++i) rates.push_back(rateBetween(*points[i], *points[i + 2]));
    std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2), rates.end());
    rate = rates[rates.size() / 2];
  }
  return rate;
}

void onSignal(int) { stop = true; }

}  // namespace

int main(int argc, char** argv) {
  const bool listMessages = argc == 3 && std::string(argv[2]) == "--messages";
  if (argc != 2 && !listMessages) {
    std::fprintf(stderr, "usage: jack_probe SECONDS [--messages]\n");
    return 2;
  }
  client = jack_client_open("probe", JackNoStartServer, nullptr);
  if (client == nullptr) {
    std::fprintf(stderr, "jack_probe: no JACK server\n");
    return 1;
  }
  input = jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(client, process, nullptr);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (input == nullptr || jack_activate(client) != 0) {
    std::fprintf(stderr, "jack_probe: cannot activate\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[1]));
  while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  jack_deactivate(client);
  const double nominal = jack_get_sample_rate(client);
  const double rate = measuredRate(cycleCount.load(std::memory_order_acquire), nominal);
  jack_client_close(client);
  std::printf("%.3f %.1f %llu\n", rate, (rate / nominal - 1.0) * 1e6,
              static_cast<unsigned long long>(messages.load()));
  if (listMessages) {
    for (std::size_t k = 0; k < keptCount.load(std::memory_order_acquire); ++k)
      std::printf("%u %d %d %d\n", kept[k].frame, kept[k].bytes[0], kept[k].bytes[1], kept[k].bytes[2]);
  }
  return 0;
}
