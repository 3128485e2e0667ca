// A test client for the kernel sequencer in the test VM.
//   seq_probe listen ADDR OUT COUNT TIMEOUT_MS [AFTER[+US] SIGNAL PIDFILE]
//                                                  records what the port ADDR emits; once AFTER
//                                                  events have come (and US microseconds more),
//                                                  sends SIGNAL (a number) to the process whose id
//                                                  PIDFILE holds, at a known place in the tune
//                                                  however slowly the guest runs. SIGUSR1 ends
//                                                  the recording once what has come is written.
//   seq_probe synth NAME OUT COUNT TIMEOUT_MS [EXIT_AFTER_MS]
//                                                  a port that announces a synthesizer (a
//                                                  destination of its own), recorded as listen does
//   seq_probe raw DEVICE OUT BYTES TIMEOUT_MS      records the bytes of a raw MIDI port
//   seq_probe spawn PROGRAM ARGS...                runs PROGRAM with default signal handling
//   seq_probe pace ADDR DELAY...                   a reference sender: a Note On to ADDR after each
//                                                  DELAY (10 ms units), on deadlines counted from the
//                                                  start, at the program's real-time priority
//   seq_probe as UID RTPRIO PROGRAM ARGS...        the same as user UID, with that rtprio limit
//   seq_probe reference ADDR TEMPO [TICK_MS]       plays the riff to ADDR from a queue of its own,
//                                                  all of it queued before the start (the kernel's
//                                                  own timing, for comparison); with TICK_MS, also a
//                                                  tick every TICK_MS on channel 10 (note 0), so that
//                                                  the queue's own lateness is seen at every moment
//                                                  (queued on the same queue by helper clients when
//                                                  they are more than one client's pool holds)
//   seq_probe hog                                  takes every free queue, prints "ready", sleeps
//   seq_probe deaf NAME                            a port whose input is full after 16 events
//   seq_probe clock                                prints the monotonic clock, in nanoseconds
// Each recorder prints "ready" once it is connected, then writes one line per
// event to OUT: the receive time in nanoseconds and the message.
#include <alsa/asoundlib.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

long long now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

[[noreturn]] void die(const char* step, int error) {
  std::fprintf(stderr, "seq_probe: cannot %s - %s\n", step, snd_strerror(error));
  std::exit(2);
}

void describe(std::FILE* out, long long at, const snd_seq_event_t& ev) {
  switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
      std::fprintf(out, "%lld on %d %d %d\n", at, ev.data.note.channel, ev.data.note.note, ev.data.note.velocity);
      break;
    case SND_SEQ_EVENT_NOTEOFF:
      std::fprintf(out, "%lld off %d %d %d\n", at, ev.data.note.channel, ev.data.note.note, ev.data.note.velocity);
      break;
    case SND_SEQ_EVENT_PGMCHANGE:
      std::fprintf(out, "%lld pgm %d %d\n", at, ev.data.control.channel, ev.data.control.value);
      break;
    case SND_SEQ_EVENT_PORT_SUBSCRIBED:
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
      return;
    default:
      std::fprintf(out, "%lld type %d\n", at, ev.type);
  }
}

// When the port's input is stamped by the kernel on arrival (listen, synth),
// the stamp is the time, so that the probe's own scheduling never shows in it.
int stampQueue = -1;
long long stampStart = 0;

long long arrival(const snd_seq_event_t& ev, long long received) {
  if (stampQueue < 0) return received;
  return stampStart + static_cast<long long>(ev.time.time.tv_sec) * 1000000000LL + ev.time.time.tv_nsec;
}

// A signal to send once a number of events has come.
struct SignalAfter {
  int events = 0;  // 0: none
  long long delayUs = 0;
  int signal = 0;
  const char* pidPath = nullptr;
};

volatile sig_atomic_t stopRecording = 0;
void onStop(int) { stopRecording = 1; }

void sendSignal(const SignalAfter& after) {
  std::FILE* file = std::fopen(after.pidPath, "r");
  long pid = 0;
  if (file != nullptr) {
    if (std::fscanf(file, "%ld", &pid) != 1) pid = 0;
    std::fclose(file);
  }
  const long long at = now();
  if (pid <= 0 || kill(static_cast<pid_t>(pid), after.signal) != 0) {
    std::fprintf(stderr, "seq_probe: cannot signal the process in %s\n", after.pidPath);
    return;
  }
  // When, on the clock of the arrival stamps.
  std::printf("signal %lld\n", at);
  std::fflush(stdout);
}

int record(snd_seq_t* seq, const char* outPath, int count, long long timeoutMs, long long exitAfterMs,
           const SignalAfter& after = {}) {
  std::FILE* out = std::fopen(outPath, "w");
  if (out == nullptr) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  // A long run is read back at the end; a short one line by line, as it comes.
  const bool eachLine = count < 1000;
  const long long end = now() + timeoutMs * 1000000LL;
  long long first = 0;
  int seen = 0;
  pollfd fds[4];
  const int nfds = snd_seq_poll_descriptors(seq, fds, 4, POLLIN);
  // SIGUSR1 interrupts the poll (no restart), and no read ever blocks: the
  // input is read only as far as it goes.
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigaction(SIGUSR1, &stop, nullptr);
  snd_seq_nonblock(seq, 1);
  while (seen < count && now() < end) {
    if (exitAfterMs > 0 && first != 0 && now() - first > exitAfterMs * 1000000LL) break;
    if (snd_seq_event_input_pending(seq, 1) == 0) {
      if (stopRecording) break;
      poll(fds, static_cast<nfds_t>(nfds), 5);
      continue;
    }
    snd_seq_event_t* ev = nullptr;
    if (snd_seq_event_input(seq, &ev) < 0 || ev == nullptr) continue;
    const long long at = arrival(*ev, now());
    if (ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED || ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) continue;
    if (first == 0) first = at;
    describe(out, at, *ev);
    if (eachLine) std::fflush(out);
    ++seen;
    if (seen == after.events) {
      // The events that come meanwhile wait in the input, stamped on arrival.
      if (after.delayUs > 0) usleep(static_cast<useconds_t>(after.delayUs));
      sendSignal(after);
    }
  }
  std::fclose(out);
  return 0;
}

snd_seq_t* openClient(const char* name) {
  snd_seq_t* seq = nullptr;
  if (int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0); err < 0) die("open the sequencer", err);
  snd_seq_set_client_name(seq, name);
  // Room for a burst: a queue may deliver a thousand events in one tick.
  snd_seq_set_client_pool_input(seq, 2000);
  snd_seq_set_client_pool_output(seq, 2000);
  return seq;
}

// When the queue started, on the monotonic clock: its time read between two
// looks at the clock, the closest pair of a few. Taken as the time the start
// returned, a probe held up just then (a busy host stops its vCPU) would
// stamp every event that much late, and events before a program's exit
// would seem to come after it.
long long queueStartOnClock(snd_seq_t* seq, int queue) {
  snd_seq_queue_status_t* status = nullptr;
  snd_seq_queue_status_alloca(&status);
  long long start = 0;
  long long width = -1;
  for (int look = 0; look < 20; ++look) {
    const long long before = now();
    if (int err = snd_seq_get_queue_status(seq, queue, status); err < 0) die("read the queue's time", err);
    const long long after = now();
    const snd_seq_real_time_t* time = snd_seq_queue_status_get_real_time(status);
    const long long queueNanos = static_cast<long long>(time->tv_sec) * 1000000000LL + time->tv_nsec;
    if (width < 0 || after - before < width) {
      width = after - before;
      start = before + width / 2 - queueNanos;
    }
  }
  return start;
}

// A port that takes events, each stamped by the kernel on arrival with the
// real time of a queue of the probe's own, so that the probe's own
// scheduling never shows in the times.
int stampedPort(snd_seq_t* seq, const char* name, unsigned type) {
  const int queue = snd_seq_alloc_queue(seq);
  if (queue < 0) die("allocate a queue", queue);
  snd_seq_port_info_t* info = nullptr;
  snd_seq_port_info_alloca(&info);
  snd_seq_port_info_set_name(info, name);
  snd_seq_port_info_set_capability(info, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
  snd_seq_port_info_set_type(info, type);
  snd_seq_port_info_set_timestamping(info, 1);
  snd_seq_port_info_set_timestamp_real(info, 1);
  snd_seq_port_info_set_timestamp_queue(info, queue);
  if (int err = snd_seq_create_port(seq, info); err < 0) die("create a port", err);
  if (int err = snd_seq_start_queue(seq, queue, nullptr); err < 0) die("start the queue", err);
  snd_seq_drain_output(seq);
  stampStart = queueStartOnClock(seq, queue);
  stampQueue = queue;
  return snd_seq_port_info_get_port(info);
}

int listen(const char* address, const char* outPath, int count, long long timeoutMs, const SignalAfter& after) {
  snd_seq_t* seq = openClient("Probe");
  // Type 0 keeps the port out of device lists (Wine's MIDI driver offers
  // every writable port that has a type): what it records comes through the
  // port it listens to, never straight from a program that chose it.
  const int port = stampedPort(seq, "probe", 0);
  snd_seq_addr_t from;
  if (int err = snd_seq_parse_address(seq, &from, address); err < 0) die("parse the address", err);
  if (int err = snd_seq_connect_from(seq, port, from.client, from.port); err < 0) die("connect", err);
  return record(seq, outPath, count, timeoutMs, 0, after);
}

int synth(const char* name, const char* outPath, int count, long long timeoutMs, long long exitAfterMs) {
  snd_seq_t* seq = openClient(name);
  stampedPort(seq, "synth", SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTHESIZER |
                               SND_SEQ_PORT_TYPE_APPLICATION);
  return record(seq, outPath, count, timeoutMs, exitAfterMs);
}

int raw(const char* device, const char* outPath, int bytes, long long timeoutMs) {
  snd_rawmidi_t* in = nullptr;
  if (int err = snd_rawmidi_open(&in, nullptr, device, SND_RAWMIDI_NONBLOCK); err < 0) die("open raw MIDI", err);
  std::FILE* out = std::fopen(outPath, "w");
  if (out == nullptr) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  const long long end = now() + timeoutMs * 1000000LL;
  int seen = 0;
  while (seen < bytes && now() < end) {
    unsigned char buffer[256];
    const ssize_t got = snd_rawmidi_read(in, buffer, sizeof buffer);
    if (got == -EAGAIN || got == 0) {
      usleep(2000);
      continue;
    }
    if (got < 0) die("read raw MIDI", static_cast<int>(got));
    for (ssize_t k = 0; k < got; ++k) std::fprintf(out, "%02X ", buffer[k]);
    std::fflush(out);
    seen += static_cast<int>(got);
  }
  std::fprintf(out, "\n");
  std::fclose(out);
  return 0;
}

// Sends as the program does (directly, no queue, to deadlines counted from
// the start), so that its spread is what the emulator adds to any sender.
int pace(const char* address, int count, char* delays[]) {
  snd_seq_t* seq = openClient("Pacer");
  const int port = snd_seq_create_simple_port(seq, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) die("create a port", port);
  snd_seq_addr_t to;
  if (int err = snd_seq_parse_address(seq, &to, address); err < 0) die("parse the address", err);
  if (int err = snd_seq_connect_to(seq, port, to.client, to.port); err < 0) die("connect", err);
  const sched_param fifo{5};  // the program's own
  sched_setscheduler(0, SCHED_FIFO, &fifo);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (int k = 0; k < count; ++k) {
    const long long nanos = deadline.tv_nsec + std::atoll(delays[k]) * 10000000LL;
    deadline.tv_sec += static_cast<time_t>(nanos / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port));
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, k % 128, 1);
    snd_seq_event_output_direct(seq, &ev);
  }
  snd_seq_close(seq);
  return 0;
}

// The riff's 53 messages as (delay units, status, data1, data2), as the
// program plays it at TEMPO units per note.
struct Step {
  int delay, status, data1, data2;
};

int reference(const char* address, int tempo, int tickMs) {
  snd_seq_t* seq = openClient("Reference");
  const int port = snd_seq_create_simple_port(seq, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) die("create a port", port);
  snd_seq_addr_t to;
  if (int err = snd_seq_parse_address(seq, &to, address); err < 0) die("parse the address", err);
  const int queue = snd_seq_alloc_queue(seq);
  if (queue < 0) die("allocate a queue", queue);
  std::printf("ready\n");
  std::fflush(stdout);
  snd_seq_queue_timer_t* timer = nullptr;
  snd_seq_queue_timer_alloca(&timer);
  snd_seq_get_queue_timer(seq, queue, timer);
  snd_timer_id_t* id = nullptr;
  snd_timer_id_alloca(&id);
  snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
  snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
  snd_timer_id_set_card(id, -1);
  snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
  snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
  snd_seq_queue_timer_set_id(timer, id);
  if (int err = snd_seq_set_queue_timer(seq, queue, timer); err < 0) die("set the queue's timer", err);
  Step steps[53];
  int n = 0;
  steps[n++] = {0, 0xC0, 24, 0};
  for (int half = 0; half < 2; ++half) {
    for (int chord = 0; chord < 5; ++chord) {
      steps[n++] = {0, 0x90, 40, 127};
      steps[n++] = {0, 0x90, 47, 127};
      steps[n++] = {tempo / 2, 0x90, 40, 0};
      steps[n++] = {tempo / 2, 0x90, 47, 0};
    }
    for (int note : {42, 43, 48}) {
      steps[n++] = {0, 0x90, note, 127};
      steps[n++] = {half == 1 && note == 48 ? 2 * tempo : tempo, 0x90, note, 0};
    }
  }
  long long at = 10000000;
  for (int k = 0; k < n; ++k) {
    at += steps[k].delay * 10000000LL;
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    if (steps[k].status == 0xC0) {
      snd_seq_ev_set_pgmchange(&ev, 0, steps[k].data1);
    } else {
      snd_seq_ev_set_noteon(&ev, 0, steps[k].data1, steps[k].data2);
    }
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_dest(&ev, to.client, to.port);
    snd_seq_real_time_t time{static_cast<unsigned>(at / 1000000000), static_cast<unsigned>(at % 1000000000)};
    snd_seq_ev_schedule_real(&ev, queue, 0, &time);
    if (int err = snd_seq_event_output(seq, &ev); err < 0) die("queue an event", err);
  }
  // The ticks go on 2.5 s past the riff: a program started beside it plays
  // that much later. A client's pool holds at most 2000 events, so the
  // ticks are dealt round to as many clients of this process as they need,
  // each queueing its share on this queue (every one queued before the
  // start, as the riff is).
  const long long riffEnd = at;
  const long long tickCount = tickMs > 0 ? (riffEnd + 2500000000LL - 10000000) / (tickMs * 1000000LL) + 1 : 0;
  const int tickers = static_cast<int>((tickCount + n + 1899) / 1900);
  std::vector<snd_seq_t*> clients{seq};
  std::vector<int> ports{port};
  for (int k = 1; k < tickers; ++k) {
    clients.push_back(openClient("Reference ticks"));
    // A client queues events only on a queue that it uses.
    if (int err = snd_seq_set_queue_usage(clients.back(), queue, 1); err < 0) die("use the queue", err);
    ports.push_back(snd_seq_create_simple_port(clients.back(), "ticks", SND_SEQ_PORT_CAP_READ,
                                               SND_SEQ_PORT_TYPE_APPLICATION));
    if (ports.back() < 0) die("create a port", ports.back());
  }
  for (long long k = 0; k < tickCount; ++k) {
    const long long tick = 10000000 + k * tickMs * 1000000LL;
    const auto client = static_cast<std::size_t>(k % tickers);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_noteon(&ev, 9, 0, 1);
    snd_seq_ev_set_source(&ev, ports[client]);
    snd_seq_ev_set_dest(&ev, to.client, to.port);
    snd_seq_real_time_t time{static_cast<unsigned>(tick / 1000000000), static_cast<unsigned>(tick % 1000000000)};
    snd_seq_ev_schedule_real(&ev, queue, 0, &time);
    if (int err = snd_seq_event_output(clients[client], &ev); err < 0) die("queue a tick", err);
    at = tick;
  }
  for (snd_seq_t* client : clients) snd_seq_drain_output(client);
  // Continued, not started, which would drop what is queued; the events are
  // 10 ms after the queue's zero, since whatever is due is delivered as it is
  // written, and a timer's first tick may come late.
  snd_seq_continue_queue(seq, queue, nullptr);
  snd_seq_drain_output(seq);
  snd_seq_sync_output_queue(seq);
  // The last event is delivered by the time the pool is empty; its time is
  // the end of the tune.
  for (;;) {
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    snd_seq_get_queue_status(seq, queue, status);
    const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
    if (t->tv_sec * 1000000000LL + t->tv_nsec >= at) break;
    usleep(1000);
  }
  for (snd_seq_t* client : clients) snd_seq_close(client);
  return 0;
}

// A destination that takes 16 events and no more: it never reads.
int deaf(const char* name) {
  snd_seq_t* seq = openClient(name);
  snd_seq_set_client_pool_input(seq, 16);
  const int port = snd_seq_create_simple_port(seq, "deaf", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) die("create a port", port);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

int hog() {
  snd_seq_t* seq = openClient("QueueHog");
  int taken = 0;
  while (snd_seq_alloc_queue(seq) >= 0) ++taken;
  std::printf("ready %d\n", taken);
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && (argc == 6 || argc == 9)) {
    SignalAfter after;
    if (argc == 9) {
      const char* plus = std::strchr(argv[6], '+');
      after = {std::atoi(argv[6]), plus != nullptr ? std::atoll(plus + 1) : 0, std::atoi(argv[7]), argv[8]};
    }
    return listen(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]), after);
  }
  if (mode == "synth" && (argc == 6 || argc == 7))
    return synth(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]), argc == 7 ? std::atoll(argv[6]) : 0);
  if (mode == "raw" && argc == 6) return raw(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]));
  if (mode == "pace" && argc > 3) return pace(argv[2], argc - 3, argv + 3);
  if (mode == "spawn" && argc > 2) {
    // A shell starts background jobs with SIGINT ignored; the user's Ctrl-C
    // reaches a foreground program with the default handling.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) signal(s, SIG_DFL);
    execv(argv[2], argv + 2);
    std::perror("seq_probe: exec");
    return 127;
  }
  if (mode == "as" && argc > 4) {
    // An ordinary user's process: no rtprio limit, so no real-time scheduling.
    const rlimit limit{static_cast<rlim_t>(std::atoi(argv[3])), static_cast<rlim_t>(std::atoi(argv[3]))};
    const auto id = static_cast<uid_t>(std::atoi(argv[2]));
    if (setrlimit(RLIMIT_RTPRIO, &limit) != 0 || setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
      std::perror("seq_probe: as");
      return 126;
    }
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) signal(s, SIG_DFL);
    execv(argv[4], argv + 4);
    std::perror("seq_probe: exec");
    return 127;
  }
  if (mode == "reference" && (argc == 4 || argc == 5))
    return reference(argv[2], std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 0);
  if (mode == "hog" && argc == 2) return hog();
  if (mode == "deaf" && argc == 3) return deaf(argv[2]);
  if (mode == "clock" && argc == 2) {
    std::printf("%lld\n", now());
    return 0;
  }
  std::fprintf(stderr, "usage: seq_probe listen|synth|raw|spawn|as|pace|reference|hog|deaf|clock ...\n");
  return 2;
}
