// A JACK client that measures its server: the real frame rate (the frames
// its cycles advance by against this process's CLOCK_MONOTONIC) and the MIDI
// messages that reach its input port probe:midi_in, counted in the process
// callback itself, so that none is lost however many come in a cycle.
//   jack_probe SECONDS
// Prints "ready" once active; after SECONDS, or at SIGINT/SIGTERM, prints
// "RATE PPM MESSAGES": frames per second, its distance from the nominal
// rate in ppm, and the messages received.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

jack_client_t* client = nullptr;
jack_port_t* input = nullptr;
std::atomic<bool> stop{false};
std::atomic<std::int64_t> firstNanos{-1};
std::atomic<std::uint32_t> firstFrame{0};
std::atomic<std::int64_t> lastNanos{-1};
std::atomic<std::uint32_t> lastFrame{0};
std::atomic<std::uint64_t> messages{0};

std::int64_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The cycle's first frame, when the callback starts: its wake-up jitter
// (a fraction of a ms) is what limits the rate's measurement.
int process(jack_nframes_t frames, void*) {
  const std::int64_t at = now();
  const jack_nframes_t frame = jack_last_frame_time(client);
  if (firstNanos.load(std::memory_order_relaxed) < 0) {
    firstFrame.store(frame, std::memory_order_relaxed);
    firstNanos.store(at, std::memory_order_release);
  }
  lastFrame.store(frame, std::memory_order_relaxed);
  lastNanos.store(at, std::memory_order_release);
  messages.fetch_add(jack_midi_get_event_count(jack_port_get_buffer(input, frames)), std::memory_order_relaxed);
  return 0;
}

void onSignal(int) { stop = true; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jack_probe SECONDS\n");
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
  const double seconds = static_cast<double>(lastNanos.load() - firstNanos.load()) / 1e9;
  const double frames = static_cast<double>(lastFrame.load() - firstFrame.load());
  const double nominal = jack_get_sample_rate(client);
  jack_client_close(client);
  std::printf("%.3f %.1f %llu\n", frames / seconds, (frames / seconds / nominal - 1.0) * 1e6,
              static_cast<unsigned long long>(messages.load()));
  return 0;
}
