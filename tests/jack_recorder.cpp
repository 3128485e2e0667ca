// Records the audio outputs of a JACK client that does not exist yet: waits
// for its ports to appear, connects them to its own inputs at once (the
// client's first sound is then never missed), and records until SECONDS have
// passed or SIGINT/SIGTERM comes. Writes interleaved stereo 16-bit frames.
//   jack_recorder CLIENT OUT.raw SECONDS
// Prints "ready" once it listens for the client's ports.
#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop{false};
jack_port_t* inputs[2];
std::vector<float> recorded;  // interleaved, allocated before activation
std::atomic<std::size_t> frames{0};
std::atomic<bool> recording{false};
std::atomic<long long> goneAt{-1};

int process(jack_nframes_t n, void*) {
  if (!recording.load(std::memory_order_acquire)) return 0;
  const auto* left = static_cast<const float*>(jack_port_get_buffer(inputs[0], n));
  const auto* right = static_cast<const float*>(jack_port_get_buffer(inputs[1], n));
  std::size_t at = frames.load(std::memory_order_relaxed);
  if (goneAt.load(std::memory_order_relaxed) < 0 && jack_port_connected(inputs[0]) == 0)
    goneAt.store(static_cast<long long>(at), std::memory_order_relaxed);
  for (jack_nframes_t k = 0; k < n && 2 * at + 1 < recorded.size(); ++k, ++at) {
    recorded[2 * at] = left[k];
    recorded[2 * at + 1] = right[k];
  }
  frames.store(at, std::memory_order_release);
  return 0;
}

std::vector<std::string> outputsOf(jack_client_t* client, const std::string& owner) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, ("^" + owner + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  for (const char** p = ports; p != nullptr && *p != nullptr; ++p) names.emplace_back(*p);
  if (ports != nullptr) jack_free(ports);
  return names;
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool untilGone = argc == 5 && std::strcmp(argv[4], "--until-gone") == 0;
  if (argc != 4 && !untilGone) return std::fprintf(stderr, "usage: jack_recorder CLIENT OUT.raw SECONDS [--until-gone]\n"), 2;
  const std::string owner = argv[1];
  const double seconds = std::atof(argv[3]);
  std::signal(SIGINT, [](int) { stop = true; });
  std::signal(SIGTERM, [](int) { stop = true; });

  jack_status_t status{};
  jack_client_t* client = jack_client_open("recorder", JackNoStartServer, &status);
  if (client == nullptr) return std::fprintf(stderr, "jack_recorder: no JACK server\n"), 1;
  inputs[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  inputs[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  recorded.assign(static_cast<std::size_t>(2 * seconds * jack_get_sample_rate(client)) + 2, 0.0f);
  jack_set_process_callback(client, process, nullptr);
  if (jack_activate(client) != 0) return std::fprintf(stderr, "jack_recorder: cannot activate\n"), 1;
  std::printf("ready\n");
  std::fflush(stdout);

  // The ports appear before their client is active, and cannot be connected
  // until it is: try until both connections hold.
  for (int connected = 0; !stop && connected < 2;) {
    const std::vector<std::string> sources = outputsOf(client, owner);
    connected = 0;
    for (std::size_t k = 0; k < 2 && k < sources.size(); ++k) {
      const int result = jack_connect(client, sources[k].c_str(), jack_port_name(inputs[k]));
      if (result == 0 || result == EEXIST) ++connected;
    }
    if (connected < 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  recording = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!stop && std::chrono::steady_clock::now() < until && 2 * frames.load() + 2 < recorded.size() &&
         !(untilGone && goneAt.load() >= 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  recording = false;
  jack_deactivate(client);
  jack_client_close(client);

  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return std::perror("jack_recorder"), 1;
  for (std::size_t k = 0; k < 2 * frames.load(); ++k) {
    const float clipped = std::fmax(-1.0f, std::fmin(1.0f, recorded[k]));
    const auto sample = static_cast<std::int16_t>(std::lrintf(clipped * 32767.0f));
    std::fwrite(&sample, sizeof sample, 1, out);
  }
  std::fclose(out);
  std::printf("gone %lld\n", goneAt.load());
  return 0;
}
