#pragma once
#include <cstdint>

// A packed short MIDI message, as every output receives it: status in bits
// 0-7, data bytes in 8-15 and 16-23. What a message is (a strike, a release)
// is read here alone.
using MidiMessage = std::uint32_t;

inline MidiMessage packMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  return status | (static_cast<MidiMessage>(data1) << 8) | (static_cast<MidiMessage>(data2) << 16);
}

inline std::uint8_t statusOf(MidiMessage message) { return static_cast<std::uint8_t>(message & 0xFF); }
inline std::uint8_t data1Of(MidiMessage message) { return static_cast<std::uint8_t>((message >> 8) & 0xFF); }
inline std::uint8_t data2Of(MidiMessage message) { return static_cast<std::uint8_t>((message >> 16) & 0xFF); }
inline int channelOf(MidiMessage message) { return statusOf(message) & 0x0F; }
inline int noteOf(MidiMessage message) { return data1Of(message) & 0x7F; }

inline bool isNoteOn(std::uint8_t status) { return (status & 0xF0) == 0x90; }
inline bool isNoteOff(std::uint8_t status) { return (status & 0xF0) == 0x80; }
inline bool isProgramChange(std::uint8_t status) { return (status & 0xF0) == 0xC0; }

// A note on with velocity 0 is a release, as the tune's own releases are.
inline bool isStrike(MidiMessage message) { return isNoteOn(statusOf(message)) && data2Of(message) != 0; }
inline bool isRelease(MidiMessage message) {
  return isNoteOff(statusOf(message)) || (isNoteOn(statusOf(message)) && data2Of(message) == 0);
}

// The release of a note as the tune writes it: a note on with velocity 0.
inline MidiMessage releaseOf(int channel, int note) {
  return packMessage(static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note), 0);
}

// Bytes in a channel message with this status: program change and channel
// pressure carry one data byte, the others two.
inline int messageLength(std::uint8_t status) {
  const int kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}
