#include "synth_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>
#else
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "console.h"
#include "error_text.h"
#include "output_backend.h"

namespace {

// Every setting that changes the sound, in one place, so that renders repeat
// bit for bit. The render test gives FluidSynth's own renderer the same.
constexpr double synthGain = 0.5;
constexpr int synthPolyphony = 64;
constexpr int reverbActive = 0;
constexpr int chorusActive = 0;

#ifdef _WIN32
constexpr int readOnly = O_RDONLY | O_BINARY;
#else
constexpr int readOnly = O_RDONLY | O_CLOEXEC | O_NOCTTY;
#endif

constexpr const char* defaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";

std::mutex logMutex;
std::string lastError;

// The first error since the log was cleared: FluidSynth says what went
// wrong first ("Not a RIFF file"), then that the step failed.
void keepLogLine(int level, const char* message, void*) {
  if (level > FLUID_ERR || message == nullptr) return;  // warnings and chatter: not for the user
  const std::lock_guard<std::mutex> lock(logMutex);
  if (lastError.empty()) lastError = message;
}

// FluidSynth reads DLS files through libinstpatch, which reports through
// GLib's log (a CRITICAL line for a file it cannot read). GLib comes with
// FluidSynth; it is looked up rather than linked, so that the program needs
// nothing more. Its lines are kept off the terminal.
using GLibLogHandler = void (*)(const char* domain, int level, const char* message, void* data);
using GLibSetDefaultHandler = GLibLogHandler (*)(GLibLogHandler handler, void* data);

// An assertion inside a library explains nothing to the user; FluidSynth's
// own error about the same step does.
void dropGLibLine(const char*, int, const char*, void*) {}

void routeGLibLog() {
  const auto setHandler = reinterpret_cast<GLibSetDefaultHandler>(dlsym(RTLD_DEFAULT, "g_log_set_default_handler"));
  if (setHandler != nullptr) setHandler(dropGLibLine, nullptr);
}

void routeLog() {
  for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
    fluid_set_log_function(level, keepLogLine, nullptr);
  routeGLibLog();
}

std::string withLogReason(const std::string& text) {
  const std::string reason = lastSynthLogError();
  return reason.empty() ? text : text + " - " + reason;
}

// One core. libfluidsynth is built with OpenMP, whose runtime (libgomp) reads
// OMP_NUM_THREADS when it is loaded, before main, and starts a team of a
// thread per core for the first parallel region: the SoundFont's samples
// are loaded in one. synth.cpu-cores = 1 keeps the rendering on the calling
// thread, but not the loading: the team's idle threads would stay for the
// whole tune. The runtime's own call, looked up in the running program (the
// library brought the runtime in; a FluidSynth without OpenMP has none),
// sets the team of the calling thread to one, before the first load.
void useOneThread() {
#ifndef _WIN32
  using SetThreads = void (*)(int);
  if (void* found = dlsym(RTLD_DEFAULT, "omp_set_num_threads"); found != nullptr)
    reinterpret_cast<SetThreads>(found)(1);
#endif
}

}  // namespace

std::string lastSynthLogError() {
  const std::lock_guard<std::mutex> lock(logMutex);
  return lastError;
}

void clearSynthLog() {
  const std::lock_guard<std::mutex> lock(logMutex);
  lastError.clear();
}

std::string soundFontPath() {
  const char* chosen = std::getenv("PLINKOTONE_SOUNDFONT");
  return chosen != nullptr && *chosen != '\0' ? chosen : defaultSoundFont;
}

MidiResult checkSoundFont() {
  routeLog();
  const std::string soundFont = soundFontPath();
  struct stat status {};
  const int looked = stat(soundFont.c_str(), &status) == 0 ? 0 : errno;
  if (looked == ENOENT || looked == ENOTDIR) {
    return failWith(midiNoDriver, "No SoundFont at " + shownName(soundFont) +
                                      ": install a General MIDI SoundFont (apt-get install timgm6mb-soundfont) "
                                      "or name one with PLINKOTONE_SOUNDFONT",
                    {"built-in synthesizer: no SoundFont at " + shownName(soundFont),
                     "  install one (apt-get install timgm6mb-soundfont) or name one with PLINKOTONE_SOUNDFONT"});
  }
  const auto cannotUse = [&](const std::string& why) {
    return failWith(midiNoDriver, "Cannot use " + shownName(soundFont) + " - " + why);
  };
  if (looked != 0) return cannotUse(std::strerror(looked));
  // A FIFO would hang the program, /dev/zero would be read for ever.
  if (!S_ISREG(status.st_mode)) return cannotUse("not a regular file");
  // The system's reason for a file that cannot be read (another user's,
  // 0600; a disk's EIO), rather than "not a SoundFont".
  const int fd = open(soundFont.c_str(), readOnly);
  if (fd < 0) return cannotUse(std::strerror(errno));
  char header[12];
  ssize_t got = 0;
  do got = read(fd, header, sizeof header);
  while (got < 0 && errno == EINTR);
  const int readError = got < 0 ? errno : 0;
  close(fd);
  if (readError != 0) return cannotUse(std::strerror(readError));
  // Read once here: what fluid_is_soundfont reads again could fail there
  // and be called no SoundFont. Another format (DLS) is FluidSynth's to judge.
  const bool sf2 = got == sizeof header && std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "sfbk", 4) == 0;
  if (!sf2 && !fluid_is_soundfont(soundFont.c_str())) return cannotUse("not a SoundFont (.sf2) file");
  return midiOk;
}

MidiResult createSynth(SynthEngine& engine, int sampleRate) {
  routeLog();
  useOneThread();
  clearSynthLog();
  const std::string soundFont = soundFontPath();
  if (const MidiResult usable = checkSoundFont(); usable != midiOk) return usable;

  engine.settings.reset(new_fluid_settings());
  if (!engine.settings) return failWith(midiNoMemory, "Cannot create the synthesizer's settings");
  fluid_settings_t* s = engine.settings.get();
  fluid_settings_setnum(s, "synth.sample-rate", sampleRate);
  fluid_settings_setnum(s, "synth.gain", synthGain);
  fluid_settings_setint(s, "synth.polyphony", synthPolyphony);
  fluid_settings_setint(s, "synth.reverb.active", reverbActive);
  fluid_settings_setint(s, "synth.chorus.active", chorusActive);
  fluid_settings_setint(s, "synth.cpu-cores", 1);

  engine.synth.reset(new_fluid_synth(s));
  if (!engine.synth) return failWith(midiNoMemory, withLogReason("Cannot create the synthesizer"));
  if (fluid_synth_sfload(engine.synth.get(), soundFont.c_str(), 1) == FLUID_FAILED) {
    engine.synth.reset();
    return failWith(midiNoDriver, withLogReason("Cannot load SoundFont " + shownName(soundFont)));
  }
  return midiOk;
}

MidiResult synthSend(fluid_synth_t* synth, std::uint32_t message) {
  const int channel = statusOf(message) & 0x0F;
  const int data1 = data1Of(message);
  const int data2 = data2Of(message);
  int done = FLUID_OK;
  switch (statusOf(message) & 0xF0) {
    // A Note On with velocity 0 is a release for FluidSynth as for any synth.
    case 0x90: done = fluid_synth_noteon(synth, channel, data1, data2); break;
    case 0x80: done = fluid_synth_noteoff(synth, channel, data1); break;
    case 0xB0: done = fluid_synth_cc(synth, channel, data1, data2); break;
    case 0xC0: done = fluid_synth_program_change(synth, channel, data1); break;
    default: return failWith(midiInvalidParameter, "The synthesizer takes no MIDI status " + std::to_string(statusOf(message)));
  }
  // A release of a note that has already died away is no failure.
  if (done == FLUID_FAILED && isProgramChange(statusOf(message)))
    return failWith(midiError, withLogReason("The synthesizer refused program " + std::to_string(data1)));
  return midiOk;
}

bool synthIsSilent(fluid_synth_t* synth) { return fluid_synth_get_active_voice_count(synth) == 0; }
