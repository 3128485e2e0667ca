// JACK MIDI output: client "Plinkotone" with one MIDI output port "out",
// connected to JACK MIDI input ports (a synthesizer such as FluidSynth's
// fluidsynth:midi_00, or a monitor).
//
// The playback thread never writes to the port: it hands each message with
// its time to a lock-free ring buffer, and JACK's process callback writes it
// into the port buffer at its frame within the cycle. A message's frame is
// its playback time converted with the server's frame clock at the start of
// the tune, plus a cycle of look-ahead, so every message lands on its exact
// frame whatever the playback thread's wake-up latency.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backends.h"
#include "error_text.h"
#include "jack_ports.h"

namespace {

constexpr std::size_t ringBytes = 64 * 1024;

struct TimedBytes {
  jack_nframes_t frame;
  std::uint8_t size;
  std::uint8_t bytes[3];
};

struct RingDeleter {
  void operator()(jack_ringbuffer_t* r) const { jack_ringbuffer_free(r); }
};

class JackMidiOutput final : public OutputBackend {
 public:
  MidiResult open(std::string_view choice) {
    ring_.reset(jack_ringbuffer_create(ringBytes));
    if (!ring_) return failWith(midiNoMemory, "Cannot create the JACK ring buffer");
    const MidiResult opened = openJackClient("Plinkotone", client_);
    if (opened != midiOk) return opened;
    port_ = jack_port_register(client_.get(), "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port_ == nullptr) return failWith(midiError, "Cannot register the JACK port Plinkotone:out");
    const MidiResult found = choice.empty() ? defaultDestination() : namedDestinations(choice);
    if (found != midiOk) return found;
    rate_ = jack_get_sample_rate(client_.get());
    jack_set_process_callback(client_.get(), processCallback, this);
    jack_on_shutdown(client_.get(), shutdownCallback, this);
    if (const int activated = jack_activate(client_.get()); activated != 0)
      return failWith(midiError, "Cannot activate the JACK client - error " + std::to_string(activated));
    const std::string source = jack_port_name(port_);
    for (const std::string& destination : destinations_) {
      const int connected = jack_connect(client_.get(), source.c_str(), destination.c_str());
      if (connected != 0 && connected != EEXIST)
        return failWith(midiError, "Cannot connect " + source + " to " + destination + " - " + jackErrorText(connected));
    }
    return midiOk;
  }

  ~JackMidiOutput() override { close(); }

  bool realTime() const override { return true; }
  // A message is written about one cycle ahead of its time.
  std::int64_t timingSlackNanos() const override {
    return static_cast<std::int64_t>(jack_get_buffer_size(client_.get())) * 1'000'000'000 /
           static_cast<std::int64_t>(rate_);
  }
  std::string name() const override {
    std::string list;
    for (const std::string& d : destinations_) list += (list.empty() ? "" : ", ") + d;
    return "JACK MIDI " + list;
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    if (serverGone_.load(std::memory_order_acquire))
      return failWith(midiError, "Cannot send to JACK - the JACK server has gone");
    if (!started_) {
      // One cycle ahead of the server's clock, so that the cycle that takes a
      // message has not begun when it arrives; and a quarter cycle more, as
      // jack_frame_time only estimates where the current cycle stands.
      const jack_nframes_t cycle = jack_get_buffer_size(client_.get());
      startFrame_ = jack_frame_time(client_.get()) + cycle + cycle / 4;
      started_ = true;
    }
    const std::uint8_t status = statusOf(message);
    TimedBytes event{static_cast<jack_nframes_t>(startFrame_ + unit * rate_ / 100),
                     static_cast<std::uint8_t>(messageLength(status)),
                     {status, data1Of(message), data2Of(message)}};
    if (jack_ringbuffer_write_space(ring_.get()) < sizeof event)
      return failWith(midiError, "Cannot send to JACK - the server has stopped taking messages");
    jack_ringbuffer_write(ring_.get(), reinterpret_cast<const char*>(&event), sizeof event);
    return midiOk;
  }

  // Every message written into a cycle that has ended, then close.
  MidiResult finish(std::uint64_t) override {
    const bool delivered = drain();
    const bool gone = serverGone_.load(std::memory_order_acquire);
    close();
    if (gone) return failWith(midiError, "The JACK server went away before the tune ended");
    if (!delivered) return failWith(midiError, "The JACK server stopped running the tune's cycles");
    return midiOk;
  }

  // The releases just sent go out in the next cycle, whatever their time.
  void abandon() override {
    flush();
    close();
  }

  void flush() override {
    now_.store(true, std::memory_order_release);
    drain();
    now_.store(false, std::memory_order_release);
  }

 private:
  MidiResult namedDestinations(std::string_view choice) {
    std::size_t begin = 0;
    while (begin <= choice.size()) {
      std::size_t end = choice.find(',', begin);
      if (end == std::string_view::npos) end = choice.size();
      const std::string wanted(choice.substr(begin, end - begin));
      std::string port;
      if (wanted.empty() || !findMidiInput(client_.get(), wanted, port))
        return failWith(midiBadDeviceId, "No JACK MIDI input port matches \"" + wanted + "\". JACK MIDI inputs: " +
                                             listMidiInputs(client_.get()) + ".",
                        {"No JACK MIDI input port matches \"" + wanted + "\". JACK MIDI inputs:",
                         "  " + listMidiInputs(client_.get()),
                         "The outputs there are: PLINKOTONE_OUTPUT=list"});
      destinations_.push_back(port);
      begin = end + 1;
    }
    return midiOk;
  }

  MidiResult defaultDestination() {
    std::string port;
    if (!findSynthMidiInput(client_.get(), port))
      return failWith(midiNoDevice, "JACK: no client is a synthesizer (a MIDI input and audio outputs)");
    destinations_.push_back(port);
    return midiOk;
  }

  static int processCallback(jack_nframes_t frames, void* self) {
    static_cast<JackMidiOutput*>(self)->process(frames);
    return 0;
  }

  void process(jack_nframes_t frames) {
    void* buffer = jack_port_get_buffer(port_, frames);
    jack_midi_clear_buffer(buffer);
    const jack_nframes_t cycleStart = jack_last_frame_time(client_.get());
    const bool now = now_.load(std::memory_order_acquire);
    jack_nframes_t lastOffset = 0;
    TimedBytes event;
    while (jack_ringbuffer_read_space(ring_.get()) >= sizeof event) {
      jack_ringbuffer_peek(ring_.get(), reinterpret_cast<char*>(&event), sizeof event);
      // Frame times wrap around; their difference does not.
      const auto ahead = static_cast<std::int32_t>(event.frame - cycleStart);
      if (!now && ahead >= static_cast<std::int32_t>(frames)) break;
      jack_nframes_t offset = now || ahead < 0 ? lastOffset : static_cast<jack_nframes_t>(ahead);
      if (offset < lastOffset) offset = lastOffset;  // a port buffer's events run forward in time
      if (jack_midi_event_write(buffer, offset, event.bytes, event.size) != 0) break;  // full: next cycle
      lastOffset = offset;
      jack_ringbuffer_read_advance(ring_.get(), sizeof event);
    }
    cycles_.fetch_add(1, std::memory_order_release);
  }

  static void shutdownCallback(void* self) {
    static_cast<JackMidiOutput*>(self)->serverGone_.store(true, std::memory_order_release);
  }

  // Waits until the ring buffer is empty and one more cycle has run. False
  // when the cycles stopped (the server is stuck or gone).
  bool drain() {
    std::uint64_t seen = cycles_.load(std::memory_order_acquire);
    auto lastCycle = std::chrono::steady_clock::now();
    std::uint64_t emptyAt = 0;
    bool empty = false;
    while (!serverGone_.load(std::memory_order_acquire)) {
      const std::uint64_t cycles = cycles_.load(std::memory_order_acquire);
      if (cycles != seen) {
        seen = cycles;
        lastCycle = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastCycle > std::chrono::seconds(2)) {
        return false;
      }
      if (!empty && jack_ringbuffer_read_space(ring_.get()) == 0) {
        empty = true;
        emptyAt = cycles;
      }
      if (empty && cycles > emptyAt + 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void close() {
    if (!client_) return;
    if (!serverGone_.load(std::memory_order_acquire)) jack_deactivate(client_.get());
    client_.reset();
  }

  std::unique_ptr<jack_ringbuffer_t, RingDeleter> ring_;
  JackClient client_;
  jack_port_t* port_ = nullptr;
  std::vector<std::string> destinations_;
  std::uint64_t rate_ = 44100;
  bool started_ = false;
  std::uint64_t startFrame_ = 0;
  std::atomic<bool> now_{false};
  std::atomic<bool> serverGone_{false};
  std::atomic<std::uint64_t> cycles_{0};
};

constexpr std::string_view prefix = "jack:";

bool claimsJack(std::string_view choice) { return choice.substr(0, prefix.size()) == prefix; }

MidiResult openJackMidi(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  auto jack = std::make_unique<JackMidiOutput>();
  const MidiResult opened = jack->open(choice.substr(std::min(choice.size(), prefix.size())));
  if (opened == midiOk) output = std::move(jack);
  return opened;
}

void listJackMidi(OutputList& entries) {
  JackClient client;
  if (const MidiResult opened = openJackClient("Plinkotone-list", client); opened != midiOk) {
    // The line that says why, without its "JACK: ".
    for (const std::string& line : failureLines(opened))
      entries.push_back({"", line.rfind("JACK: ", 0) == 0 ? line.substr(6) : line});
    if (entries.empty()) entries.push_back({"", "no JACK server answers"});
    return;
  }
  listJackInputs(client.get(), entries);
}

}  // namespace

const BackendDescriptor jackMidiBackend = {
    "JACK MIDI", "jack:PORT for a JACK MIDI input port (jack:fluidsynth-midi:midi_00, or a client name or its start; "
                 "jack: alone, the first JACK synthesizer)",
    claimsJack, openJackMidi, 2, listJackMidi};
