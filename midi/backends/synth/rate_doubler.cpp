#include "rate_doubler.h"

#include <algorithm>
#include <cmath>

RateDoubler::RateDoubler() {
  constexpr double pi = 3.14159265358979323846;
  const auto bessel0 = [](double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 30; ++k) {
      term *= (x / (2.0 * k)) * (x / (2.0 * k));
      sum += term;
    }
    return sum;
  };
  constexpr double beta = 8.0;
  double total = 0.0;
  for (int j = 0; j < 2 * halfTaps; ++j) {
    const double t = j - halfTaps + 0.5;  // in input samples from the point between two
    const double position = t / (halfTaps - 0.5);
    const double window = bessel0(beta * std::sqrt(std::max(0.0, 1.0 - position * position))) / bessel0(beta);
    coefficients_[j] = std::sin(pi * t) / (pi * t) * window;
    total += coefficients_[j];
  }
  for (double& c : coefficients_) c /= total;  // a constant passes unchanged
}

void RateDoubler::write(int channels, int frames, float* out[], int offset) {
  for (int c = 0; c < channels && c < maxChannels; ++c) {
    const float* x = input_[c];  // x[2 * halfTaps + m] is input sample m
    float* y = out[c] + offset;
    for (int m = 0; m < frames; ++m) {
      // The 2 x halfTaps samples around the point halfTaps + 1/2 samples
      // before sample m; the sample before that point goes out first.
      const float* window = x + m + 1;
      double odd = 0.0;
      for (int j = 0; j < 2 * halfTaps; ++j) odd += coefficients_[j] * window[j];
      y[2 * m] += window[halfTaps - 1];
      y[2 * m + 1] += static_cast<float>(odd);
    }
    std::copy(input_[c] + frames, input_[c] + frames + 2 * halfTaps, input_[c]);
  }
}
