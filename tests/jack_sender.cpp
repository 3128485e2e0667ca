// A plain JACK MIDI sender, to measure a server against: each message of a
// schedule written from the process callback itself on its frame (or, should
// its cycle have been missed, at the start of the next one that runs).
//   jack_sender DESTINATION < SCHEDULE
// SCHEDULE: a line "FRAME STATUS DATA1 DATA2" per message, frames from the
// start, in order. Prints "ready" once connected; SIGUSR1 starts the
// schedule two cycles on; prints "done" once everything has gone out.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

struct Scheduled {
  jack_nframes_t frame;
  unsigned char bytes[3];
  int size;
};

jack_client_t* client = nullptr;
jack_port_t* output = nullptr;
std::vector<Scheduled> schedule;
std::atomic<bool> go{false};
std::atomic<bool> serverGone{false};
std::atomic<std::size_t> sent{0};
bool started = false;  // the process callback's own
jack_nframes_t start = 0;

int process(jack_nframes_t frames, void*) {
  void* buffer = jack_port_get_buffer(output, frames);
  jack_midi_clear_buffer(buffer);
  const jack_nframes_t cycleStart = jack_last_frame_time(client);
  if (!go.load(std::memory_order_acquire)) return 0;
  if (!started) {
    start = cycleStart + 2 * frames;
    started = true;
  }
  std::size_t next = sent.load(std::memory_order_relaxed);
  jack_nframes_t last = 0;
  for (; next < schedule.size(); ++next) {
    const auto ahead = static_cast<std::int32_t>(start + schedule[next].frame - cycleStart);
    if (ahead >= static_cast<std::int32_t>(frames)) break;
    jack_nframes_t offset = ahead < 0 ? 0 : static_cast<jack_nframes_t>(ahead);
    if (offset < last) offset = last;
    if (jack_midi_event_write(buffer, offset, schedule[next].bytes, static_cast<std::size_t>(schedule[next].size)) != 0)
      break;
    last = offset;
  }
  sent.store(next, std::memory_order_release);
  return 0;
}

void onStart(int) { go.store(true); }
void onShutdown(void*) { serverGone.store(true); }
void quiet(const char*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jack_sender DESTINATION < SCHEDULE\n");
    return 2;
  }
  unsigned frame = 0;
  int status = 0, data1 = 0, data2 = 0;
  while (std::scanf("%u %d %d %d", &frame, &status, &data1, &data2) == 4) {
    const int size = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    schedule.push_back({frame,
                        {static_cast<unsigned char>(status), static_cast<unsigned char>(data1),
                         static_cast<unsigned char>(data2)},
                        size});
  }
  std::signal(SIGUSR1, onStart);
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  client = jack_client_open("plain-sender", JackNoStartServer, nullptr);
  if (client == nullptr) {
    std::fprintf(stderr, "jack_sender: no JACK server\n");
    return 1;
  }
  output = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(client, process, nullptr);
  jack_on_shutdown(client, onShutdown, nullptr);
  if (output == nullptr || jack_activate(client) != 0 || jack_connect(client, jack_port_name(output), argv[1]) != 0) {
    std::fprintf(stderr, "jack_sender: cannot connect to %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (sent.load(std::memory_order_acquire) < schedule.size()) {
    if (serverGone.load()) {
      std::fprintf(stderr, "jack_sender: the server has gone\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  jack_deactivate(client);
  jack_client_close(client);
  std::printf("done\n");
  return 0;
}
