#pragma once
// Doubles the rate of a stereo stream: each input sample, delayed by
// `halfTaps`, and between each two the half-sample point of a Kaiser-windowed
// sinc of 2 x halfTaps taps (the images above the input's Nyquist frequency
// some 80 dB down). For a server at twice the highest rate that FluidSynth
// renders at (192000 Hz): the synthesizer renders at half the server's rate,
// and the notes keep their pitch. Fixed buffers: the audio thread's, it
// allocates nothing.
class RateDoubler {
 public:
  static constexpr int halfTaps = 16;
  static constexpr int maxChannels = 2;
  static constexpr int maxChunk = 4096;  // input frames per pass

  RateDoubler();

  // Where the synthesizer renders the next input of a channel, after the
  // last 2 x halfTaps samples of the input before.
  float* inputOf(int channel) { return input_[channel] + 2 * halfTaps; }

  // Adds `frames` (at most maxChunk) of that input, doubled, to out[c] from
  // `offset`.
  void write(int channels, int frames, float* out[], int offset);

 private:
  double coefficients_[2 * halfTaps] = {};
  float input_[maxChannels][2 * halfTaps + maxChunk] = {};
};
