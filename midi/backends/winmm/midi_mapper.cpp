// Windows: the MIDI mapper, which forwards to the system's default MIDI
// output, or any one MIDI output device (a USB interface, a hardware synth),
// through the platform's own MIDI functions. Their result codes and texts
// are the system's.
#include <windows.h>
#include <mmsystem.h>

#include <cwctype>
#include <string>
#include <vector>

#include "backends.h"
#include "error_text.h"
#include "user_hints.h"

namespace {

class MidiOutOutput final : public OutputBackend {
 public:
  MidiOutOutput(HMIDIOUT handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  ~MidiOutOutput() override { close(); }

  OutputTiming timing() const override { return OutputTiming::systemClock; }
  std::string name() const override { return name_; }
  MidiResult send(std::uint32_t message, std::uint64_t) override { return midiOutShortMsg(handle_, message); }

  // The device's close result is not looked at: nothing is left unwritten.
  MidiResult finish(std::uint64_t) override {
    close();
    return midiOk;
  }
  void abandon() override { close(); }

 private:
  void close() {
    if (handle_ != nullptr) midiOutClose(handle_);
    handle_ = nullptr;
  }
  HMIDIOUT handle_;
  std::string name_;
};

struct Device {
  UINT id;
  std::wstring name;
};

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::vector<Device> devices() {
  std::vector<Device> found;
  const UINT count = midiOutGetNumDevs();
  for (UINT id = 0; id < count; ++id) {
    MIDIOUTCAPSW caps{};
    if (midiOutGetDevCapsW(id, &caps, sizeof caps) == MMSYSERR_NOERROR) found.push_back({id, caps.szPname});
  }
  return found;
}

std::wstring lowered(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

std::string describe(const Device& device) { return std::to_string(device.id) + " " + utf8(device.name); }

// A device by its number, or by its name or the start of it, in any case; a
// whole name comes before a start.
bool findDevice(std::string_view choice, const std::vector<Device>& all, Device& found) {
  if (choice.find_first_not_of("0123456789") == std::string_view::npos) {
    for (const Device& device : all)
      if (std::to_string(device.id) == choice) {
        found = device;
        return true;
      }
    return false;
  }
  const std::wstring wanted = lowered(wide(choice));
  for (bool whole : {true, false}) {
    for (const Device& device : all) {
      const std::wstring name = lowered(device.name);
      if (whole ? name == wanted : name.rfind(wanted, 0) == 0) {
        found = device;
        return true;
      }
    }
  }
  return false;
}

// A failed open is the system's words, then what they mean here.
MidiResult openDevice(UINT id, const std::string& name, std::unique_ptr<OutputBackend>& output) {
  HMIDIOUT handle = nullptr;
  const MMRESULT opened = midiOutOpen(&handle, id, 0, 0, CALLBACK_NULL);
  if (opened != MMSYSERR_NOERROR) {
    char words[256];
    if (midiOutGetErrorTextA(opened, words, sizeof words) != MMSYSERR_NOERROR) return opened;
    std::vector<std::string> lines{words};
    if (opened == MMSYSERR_ALLOCATED)
      lines.emplace_back("another program holds the MIDI output; close it and try again");
    if (opened == MIDIERR_NODEVICE) lines.emplace_back("this system has no MIDI output device");
    return failWith(opened, words, std::move(lines));
  }
  output = std::make_unique<MidiOutOutput>(handle, name);
  return midiOk;
}

// Any value but a file's: the mapper, or a device.
bool claimsDevice(std::string_view choice) { return !choice.empty() && !looksLikeFilePath(choice); }

MidiResult openMidiOut(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  // Some versions of the system fail the first open unless the devices have
  // been counted.
  const std::vector<Device> all = devices();
  if (choice.empty() || choice == "mapper") return openDevice(MIDI_MAPPER, "the MIDI mapper", output);
  Device device{};
  if (!findDevice(choice, all, device)) {
    std::vector<std::string> lines{"No MIDI output device matches \"" + std::string(choice) + "\". Devices:"};
    std::string list;
    for (const Device& d : all) {
      lines.push_back("  " + describe(d));
      list += (list.empty() ? "" : ", ") + describe(d);
    }
    if (all.empty()) lines.emplace_back("  none");
    for (std::string& line : outputHint("For the MIDI mapper", "mapper", false, " (or clear it)"))
      lines.push_back(std::move(line));
    return failWith(midiBadDeviceId,
                    "No MIDI output device matches \"" + std::string(choice) + "\". Devices: " +
                        (list.empty() ? "none" : list) + ".",
                    std::move(lines));
  }
  const MidiResult opened = openDevice(device.id, "MIDI output " + describe(device), output);
  // Found by its name or its start: the port names the device taken.
  if (opened == midiOk) output->foundByName = choice.find_first_not_of("0123456789") != std::string_view::npos;
  return opened;
}

void listMidiOut(OutputList& entries) {
  const std::vector<Device> all = devices();
  // Without a device, the mapper has nothing to forward to.
  entries.push_back({"mapper", "the MIDI mapper: the system's default MIDI output", !all.empty()});
  for (const Device& device : all)
    entries.push_back({std::to_string(device.id), utf8(device.name) + " (or by its name, or its start)"});
  if (all.empty()) entries.push_back({"", "no MIDI output device"});
}

}  // namespace

MidiResult platformErrorText(MidiResult code, char* buffer, std::size_t size) {
  return midiOutGetErrorTextA(code, buffer, static_cast<UINT>(size));
}

const BackendDescriptor midiMapperBackend = {
    "Windows MIDI", "mapper (the system's default MIDI output), or a MIDI output device by number or name",
    claimsDevice, openMidiOut, 1, listMidiOut};
