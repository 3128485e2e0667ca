// Standard MIDI File output: type 0, one track, one tick per delay unit.
#include <vector>

#include "atomic_file.h"
#include "backends.h"

namespace {

// 50 ticks per quarter note at 500000 microseconds per quarter note: one tick
// is exactly 10 ms, one delay unit, so the delays go in as delta times.
constexpr std::uint16_t ticksPerQuarter = 50;
constexpr std::uint32_t microsecondsPerQuarter = 500000;

// Seven bits go into each byte, the highest group first, with the top bit set on every byte but
// the last: 200 becomes 0x81 0x48. Zero still gives one byte, and ten groups are enough for any
// 64-bit value.
void putVariableLength(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t groups[10];
  int count = 0;
  do {
    groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && count < 10);
  while (count > 1) out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
  out.push_back(groups[0]);
}

// Writes the lowest `bytes` bytes of the value, highest first: 500000 in 3 bytes is 07 A1 20.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

class MidiFileOutput final : public OutputBackend {
 public:
  MidiResult open(const std::string& path) {
    const MidiResult created = file_.create(path);
    if (created != midiOk) return created;
    // The track opens with a tempo event at delta 0; its length byte, 3, promises the three bytes
    // appended next.
    track_ = {0x00, 0xFF, 0x51, 0x03};
    putBigEndian(track_, microsecondsPerQuarter, 3);
    return midiOk;
  }

  OutputTiming timing() const override { return OutputTiming::virtualTime; }
  std::string name() const override { return "MIDI file " + file_.shownPath(); }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    // Units must not decrease from call to call: the difference is unsigned and would wrap to a
    // huge delay. Messages at units 50 and 100 are written with deltas of 50 each.
    putVariableLength(track_, unit - lastUnit_);
    lastUnit_ = unit;
    const std::uint8_t status = statusOf(message);
    track_.push_back(status);
    track_.push_back(data1Of(message));
    if (messageLength(status) == 3) track_.push_back(data2Of(message));
    return midiOk;
  }

  // The track is gathered in memory until here because its chunk header, which comes first in the
  // file, needs the final length. The end-of-track event is added before that length is taken, so
  // it is counted.
  MidiResult finish(std::uint64_t unit) override {
    putVariableLength(track_, unit - lastUnit_);
    track_.insert(track_.end(), {0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    putBigEndian(bytes, ticksPerQuarter, 2);
    bytes.insert(bytes.end(), {'M', 'T', 'r', 'k'});
    putBigEndian(bytes, static_cast<std::uint32_t>(track_.size()), 4);
    bytes.insert(bytes.end(), track_.begin(), track_.end());
    return file_.complete(bytes.data(), bytes.size());
  }

  void abandon() override { file_.discard(); }
  bool writesFile() const override { return true; }
  MidiResult putInPlace() override { return file_.putInPlace(); }

 private:
  AtomicFile file_;
  std::vector<std::uint8_t> track_;
  // Starts at 0, so the first delta is measured from the start of the tune.
  std::uint64_t lastUnit_ = 0;
};

bool claimsMidiFile(std::string_view choice) {
  return endsWithNoCase(choice, ".mid") || endsWithNoCase(choice, ".midi");
}

MidiResult openMidiFile(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  return openFileOutput<MidiFileOutput>(choice, output);
}

void listMidiFile(OutputList& entries) { entries.push_back({"tune.mid", "a Standard MIDI File (or .midi)"}); }

}  // namespace

const BackendDescriptor midiFileBackend = {
    "MIDI file", "a .mid or .midi file path",
    claimsMidiFile, openMidiFile, 0, listMidiFile};
