// The built-in synthesizer rendering into an audio file, in virtual time:
// between two events exactly delay x 441 frames are rendered.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "atomic_file.h"
#include "backends.h"
#include "error_text.h"
#include "synth_engine.h"

namespace {

struct SoundFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// The encoder writes through here, never on its own: every write's result is
// seen, and the first failure (a short write, EFBIG, ENOSPC, EIO) is kept with
// the system's reason, however the encoder reports it (libsndfile's Ogg and
// FLAC writers ignore their own write results, and sf_close says 0).
//
// An Ogg stream's pages carry a serial number that libsndfile draws from the
// clock: each page is held here until it is whole, given a fixed serial and
// its checksum again, so that a render is the same bytes on every run.
class CheckedWriter {
 public:
  explicit CheckedWriter(int fd, bool ogg) : fd_(fd), ogg_(ogg) {}

  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return static_cast<CheckedWriter*>(self)->length(); };
    io.seek = [](sf_count_t offset, int whence, void* self) {
      return static_cast<CheckedWriter*>(self)->seek(offset, whence);
    };
    io.read = [](void* data, sf_count_t count, void* self) {
      return static_cast<CheckedWriter*>(self)->read(data, count);
    };
    io.write = [](const void* data, sf_count_t count, void* self) {
      return static_cast<CheckedWriter*>(self)->write(data, count);
    };
    io.tell = [](void* self) { return static_cast<const CheckedWriter*>(self)->tell(); };
    return io;
  }

  // The last bytes, once the encoder has closed: a page held back is written.
  void finish() {
    if (!pending_.empty()) writeOut(pending_.data(), pending_.size());
    pending_.clear();
  }
  int error() const { return error_; }

 private:
  sf_count_t length() {
    struct stat status {};
    if (fstat(fd_, &status) != 0) return keep(errno), -1;
    const sf_count_t end = tell();
    return status.st_size > end ? status.st_size : end;
  }
  // Kept here rather than asked of the kernel: libsndfile asks at every write.
  sf_count_t tell() const { return position_ + static_cast<sf_count_t>(pending_.size()); }
  sf_count_t seek(sf_count_t offset, int whence) {
    finish();  // a page cut by a seek is written as it is: libsndfile seeks in no Ogg stream it writes
    const off_t at = lseek(fd_, offset, whence);
    if (at < 0) return keep(errno), -1;
    position_ = at;
    return at;
  }
  sf_count_t read(void* data, sf_count_t count) {
    finish();
    for (;;) {
      const ssize_t got = ::read(fd_, data, static_cast<std::size_t>(count));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return keep(errno), 0;
      position_ += got;
      return got;
    }
  }
  sf_count_t write(const void* data, sf_count_t count) {
    if (error_ != 0) return 0;
    if (!ogg_) return writeOut(data, static_cast<std::size_t>(count)) ? count : 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    pending_.insert(pending_.end(), bytes, bytes + count);
    while (error_ == 0 && wholePage()) {
    }
    return error_ == 0 ? count : 0;
  }

  // Writes out the first page held back, if it is whole; false otherwise.
  bool wholePage() {
    constexpr std::size_t header = 27;
    if (pending_.size() < header) return false;
    if (std::memcmp(pending_.data(), "OggS", 4) != 0) {  // not a page: written as it came
      finish();
      return false;
    }
    const std::size_t segments = pending_[26];
    if (pending_.size() < header + segments) return false;
    std::size_t size = header + segments;
    for (std::size_t segment = 0; segment < segments; ++segment) size += pending_[header + segment];
    if (pending_.size() < size) return false;
    for (int at = 0; at < 4; ++at) {
      pending_[14 + at] = static_cast<unsigned char>(oggSerial >> (8 * at));
      pending_[22 + at] = 0;
    }
    const std::uint32_t crc = oggChecksum(pending_.data(), size);
    for (int at = 0; at < 4; ++at) pending_[22 + at] = static_cast<unsigned char>(crc >> (8 * at));
    writeOut(pending_.data(), size);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
  }

  bool writeOut(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0 && error_ == 0) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) keep(written < 0 ? errno : EIO);
      if (written <= 0) break;
      bytes += written;
      size -= static_cast<std::size_t>(written);
      position_ += written;
    }
    return error_ == 0;
  }

  void keep(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }

  // Ogg's page checksum: CRC-32, polynomial 0x04C11DB7, not reflected, from 0.
  static std::uint32_t oggChecksum(const unsigned char* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
      std::array<std::uint32_t, 256> entries{};
      for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t value = byte << 24;
        for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04C11DB7u : value << 1;
        entries[byte] = value;
      }
      return entries;
    }();
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < size; ++at) crc = (crc << 8) ^ table[((crc >> 24) ^ data[at]) & 0xFF];
    return crc;
  }

  static constexpr std::uint32_t oggSerial = 0x506C6B74;  // "Plkt"
  int fd_;
  bool ogg_;
  int error_ = 0;
  sf_count_t position_ = 0;  // the descriptor's offset: the file is new
  std::vector<unsigned char> pending_;
};

// Returns 0 for a path that is no audio file. claimsAudioFile relies on that, so the endings
// claimed and the formats written cannot differ.
int formatFor(std::string_view path) {
  if (endsWithNoCase(path, ".wav")) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  if (endsWithNoCase(path, ".flac")) return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  if (endsWithNoCase(path, ".ogg")) return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  return 0;
}

class SynthFileOutput final : public OutputBackend {
 public:
  MidiResult open(const std::string& path) {
    // The target first: what the kernel would refuse is said before the
    // SoundFont (perhaps gigabytes) is read.
    const MidiResult made = file_.create(path);
    if (made != midiOk) return made;
    const MidiResult created = createSynth(engine_);
    if (created != midiOk) {
      file_.discard();
      return created;
    }
    SF_INFO info{};
    info.samplerate = synthSampleRate;
    info.channels = 2;
    info.format = formatFor(path);
    writer_ = std::make_unique<CheckedWriter>(file_.descriptor(), (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG);
    io_ = CheckedWriter::io();
    sound_.reset(sf_open_virtual(&io_, SFM_WRITE, &info, writer_.get()));
    if (writer_->error() != 0) return failWith(midiError, "Cannot write " + file_.shownPath() + " - " +
                                                              std::strerror(writer_->error()));
    if (!sound_) return failWith(midiError, "Cannot write " + file_.shownPath() + " - " + sf_strerror(nullptr));
    // Clip rather than wrap around when a loud chord exceeds full scale.
    sf_command(sound_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return midiOk;
  }

  OutputTiming timing() const override { return OutputTiming::virtualTime; }
  std::string name() const override { return "the built-in synthesizer into " + file_.shownPath(); }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    // The audio before the event is rendered first, so the message takes effect exactly on its
    // frame: unit 50 falls on frame 22050, half a second in.
    renderUntil(unit * framesPerUnit);
    return synthSend(engine_.synth.get(), message);
  }

  MidiResult finish(std::uint64_t unit) override {
    renderUntil(unit * framesPerUnit);
    // The release tail, until the synthesizer falls silent; an interruption
    // ends it at once (the file will be discarded).
    for (int tail = 0; tail < maxTailFrames && !synthIsSilent(engine_.synth.get()) && !interrupted();
         tail += framesPerUnit)
      renderFrames(framesPerUnit);
    // The encoder's last pages and the header's rewrite are written by
    // sf_close: the writer's record says whether they reached the file.
    const bool renderFailed = failed_;
    const std::string encoderReason = renderFailed ? sf_strerror(sound_.get()) : "";
    const int closed = sf_close(sound_.release());
    writer_->finish();
    MidiResult result = midiOk;
    if (writer_->error() != 0)
      result = failWith(midiError, "Cannot write " + file_.shownPath() + " - " + std::strerror(writer_->error()));
    else if (renderFailed)
      result = failWith(midiError, "Cannot write " + file_.shownPath() + " - " + encoderReason);
    else if (closed != 0)
      result = failWith(midiError, "Cannot write " + file_.shownPath() + " - " + sf_error_number(closed));
    if (result != midiOk) {
      file_.discard();
      return result;
    }
    return file_.complete();
  }

  void abandon() override {
    // Closed before the discard, as libsndfile may still write through the file's descriptor while
    // closing.
    sound_.reset();
    file_.discard();
  }

  bool writesFile() const override { return true; }
  MidiResult putInPlace() override { return file_.putInPlace(); }

 private:
  // A frame already reached renders nothing, so several messages in the same unit are applied with
  // no audio between them.
  void renderUntil(std::uint64_t frame) {
    if (frame > frame_) renderFrames(frame - frame_);
  }

  // A write that fails is remembered and reported when the file is finished.
  void renderFrames(std::uint64_t frames) {
    constexpr std::uint64_t chunk = 8192;
    buffer_.resize(2 * chunk);
    while (frames > 0 && !failed_) {
      const int n = static_cast<int>(frames < chunk ? frames : chunk);
      fluid_synth_write_float(engine_.synth.get(), n, buffer_.data(), 0, 2, buffer_.data(), 1, 2);
      if (sf_writef_float(sound_.get(), buffer_.data(), n) != n || writer_->error() != 0) failed_ = true;
      frames -= static_cast<std::uint64_t>(n);
      frame_ += static_cast<std::uint64_t>(n);
    }
  }

  SynthEngine engine_;
  AtomicFile file_;
  std::unique_ptr<CheckedWriter> writer_;
  SF_VIRTUAL_IO io_{};
  std::unique_ptr<SNDFILE, SoundFileCloser> sound_;  // declared last: closed first
  std::vector<float> buffer_;
  std::uint64_t frame_ = 0;
  bool failed_ = false;
};

bool claimsAudioFile(std::string_view choice) { return formatFor(choice) != 0; }

MidiResult openSynthFile(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  return openFileOutput<SynthFileOutput>(choice, output);
}

void listSynthFile(OutputList& entries) {
  entries.push_back({"tune.wav", "the tune rendered by the built-in synthesizer (or .flac, .ogg)"});
}

}  // namespace

const BackendDescriptor synthFileBackend = {"audio file", "a .wav, .flac or .ogg file path (rendered by the built-in synthesizer)",
                                            claimsAudioFile, openSynthFile, 0, listSynthFile};
