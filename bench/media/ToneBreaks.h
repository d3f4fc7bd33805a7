// Where a recorded sine breaks up. Inside the tone (from its first to its last sample above half its
// amplitude):
// - a gap is a run of at least 2 ms of near-silence (every sample under 5 % of the amplitude; a sine passes
//   that band in well under 0.1 ms at any audible frequency);
// - a click is a jump from one sample to the next of more than three times the tone's largest step
//   (amplitude × 2π × frequency / rate); jumps less than 1 ms apart count as one click.
// A gap's edges are clicks too, unless the tone stopped and started near a zero crossing.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tavrin::bench {

struct ToneBreaks {
  int gaps = 0;
  int clicks = 0;
  double seconds = 0;  // how long the tone lasted
};

inline ToneBreaks countToneBreaks(const std::vector<float>& samples, double amplitude, double frequency,
                                  double rate) {
  ToneBreaks breaks;
  const double loud = amplitude / 2;
  size_t first = 0, last = samples.size();
  while (first < samples.size() && std::fabs(samples[first]) < loud) ++first;
  while (last > first && std::fabs(samples[last - 1]) < loud) --last;
  if (last <= first) return breaks;
  breaks.seconds = static_cast<double>(last - first) / rate;

  const double quiet = amplitude * 0.05;
  const auto gapSamples = static_cast<size_t>(0.002 * rate);
  size_t silentRun = 0;
  const double jump = 3 * amplitude * 2 * std::numbers::pi * frequency / rate;
  const auto clickSpacing = static_cast<size_t>(0.001 * rate);
  size_t lastClick = 0;
  bool clicked = false;
  for (size_t i = first; i < last; ++i) {
    if (std::fabs(samples[i]) < quiet) {
      if (++silentRun == gapSamples) ++breaks.gaps;
    } else {
      silentRun = 0;
    }
    if (i > first && std::fabs(double{samples[i]} - samples[i - 1]) > jump) {
      if (!clicked || i - lastClick >= clickSpacing) ++breaks.clicks;
      clicked = true;
      lastClick = i;
    }
  }
  return breaks;
}

}  // namespace tavrin::bench
