// The built-in synthesizer rendering into an audio file, in virtual time:
// between two events exactly delay x 441 frames are rendered.
#include <sndfile.h>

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
  // The synthesizer comes first, so that a missing or unusable SoundFont is reported before an
  // output file is created.
  MidiResult open(const std::string& path) {
    const MidiResult created = createSynth(engine_);
    if (created != midiOk) return created;
    const MidiResult made = file_.create(path);
    if (made != midiOk) return made;
    SF_INFO info{};
    info.samplerate = synthSampleRate;
    info.channels = 2;
    info.format = formatFor(path);
    // SF_FALSE leaves the descriptor open when the sound is closed: it belongs to file_, which
    // still has to complete or discard the file.
    sound_.reset(sf_open_fd(file_.descriptor(), SFM_WRITE, &info, SF_FALSE));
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
    // The tail that follows goes on in steps of 441 frames up to 88200, at most 200 steps or 2 s.
    // After a failed write the steps render nothing, but the count still ends the loop.
    renderUntil(unit * framesPerUnit);
    // The release tail, until the synthesizer falls silent; an interruption
    // ends it at once (the file will be discarded).
    for (int tail = 0; tail < maxTailFrames && !synthIsSilent(engine_.synth.get()) && !interrupted();
         tail += framesPerUnit)
      renderFrames(framesPerUnit);
    MidiResult result = midiOk;
    // Looked at before the close, since libsndfile's error text is read from the open handle.
    if (failed_)
      result = failWith(midiError, "Cannot write " + file_.shownPath() + " - " +
                                       (writeError_ != 0 ? std::strerror(writeError_) : sf_strerror(sound_.get())));
    // Cleared so that a reason left by an earlier call is not reported as the cause of a failed
    // close.
    errno = 0;
    // Released rather than reset, because the deleter drops the result of sf_close, and closing
    // can still fail while the last data is written.
    const int closed = sf_close(sound_.release());
    if (result == midiOk && closed != 0)
      result = failWith(midiError, "Cannot write " + file_.shownPath() + " - " +
                                       (errno != 0 ? std::strerror(errno) : sf_error_number(closed)));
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
    // Long gaps are rendered in pieces, which bounds the buffer and keeps each count within an
    // int.
    constexpr std::uint64_t chunk = 8192;
    buffer_.resize(2 * chunk);
    while (frames > 0 && !failed_) {
      const int n = static_cast<int>(frames < chunk ? frames : chunk);
      // Left goes to the even samples and right to the odd ones, the interleaved order that
      // sf_writef_float takes.
      fluid_synth_write_float(engine_.synth.get(), n, buffer_.data(), 0, 2, buffer_.data(), 1, 2);
      errno = 0;
      if (sf_writef_float(sound_.get(), buffer_.data(), n) != n) {
        failed_ = true;
        writeError_ = errno;  // the system's reason (a full disk, a file-size limit), when it was the system
      }
      frames -= static_cast<std::uint64_t>(n);
      frame_ += static_cast<std::uint64_t>(n);
    }
  }

  SynthEngine engine_;
  AtomicFile file_;
  // Declared after file_, so it is destroyed first, while the descriptor is still open.
  std::unique_ptr<SNDFILE, SoundFileCloser> sound_;
  std::vector<float> buffer_;
  std::uint64_t frame_ = 0;
  bool failed_ = false;
  int writeError_ = 0;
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
