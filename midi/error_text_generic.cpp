// Texts of the result codes on platforms whose MIDI functions do not name
// their own errors.
#include <cstring>

#include "error_text.h"

// Expects a buffer and a size of at least 1, which midiErrorText checks before it calls here.
MidiResult platformErrorText(MidiResult code, char* buffer, std::size_t size) {
  const char* text = nullptr;
  switch (code) {
    case midiError: text = "An unspecified error occurred in the MIDI output."; break;
    case midiBadDeviceId: text = "The MIDI output named does not exist."; break;
    case midiAllocated: text = "The MIDI output is already in use by another program."; break;
    case midiNoDriver: text = "The driver of the MIDI output is not installed."; break;
    case midiNoMemory: text = "There is not enough memory for the MIDI output."; break;
    case midiBadErrorNumber: text = "The error number is not a known MIDI error."; break;
    case midiInvalidParameter: text = "An invalid parameter was passed to the MIDI output."; break;
    case midiNoDevice: text = "There is no MIDI output device."; break;
    // The buffer is left untouched for such a code, midiOk among them, so a caller must check the
    // result before reading it. reportMidiError then prints its fixed line instead.
    default: return midiBadErrorNumber;
  }
  // One byte is kept for the closing zero: size 10 leaves 9 characters of the text.
  const std::size_t length = std::strlen(text) < size - 1 ? std::strlen(text) : size - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return midiOk;
}
