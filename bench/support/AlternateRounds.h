// Two workloads timed in rounds that alternate in one process, on the thread's CPU clock, with the order
// swapped each round: a shared core's slow spells fall on both alike, and the median of the rounds' ratios is
// the figure that holds.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace tavrin::bench {

// The thread's CPU seconds: a shared core's other work is left out.
inline double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Rounds {
  bool ran = false;
  double medianRatio = 0;  // the measured round over the base round
  double baseSeconds = 0;  // each side's total over every round
  double measuredSeconds = 0;
};

// One base round and one measured round per iteration of the benchmark.
template <class Base, class Measured>
Rounds alternateRounds(benchmark::State& state, Base&& base, Measured&& measured) {
  std::vector<double> ratios;
  Rounds rounds;
  bool baseFirst = true;
  for (auto _ : state) {
    double baseTime = 0, measuredTime = 0;
    for (int side = 0; side < 2; ++side) {
      const bool isBase = (side == 0) == baseFirst;
      const double start = threadSeconds();
      isBase ? base() : measured();
      (isBase ? baseTime : measuredTime) = threadSeconds() - start;
    }
    baseFirst = !baseFirst;
    rounds.baseSeconds += baseTime;
    rounds.measuredSeconds += measuredTime;
    ratios.push_back(measuredTime / baseTime);
  }
  if (ratios.empty()) return rounds;
  std::nth_element(ratios.begin(), ratios.begin() + std::ptrdiff_t(ratios.size() / 2), ratios.end());
  rounds.ran = true;
  rounds.medianRatio = ratios[ratios.size() / 2];
  return rounds;
}

}  // namespace tavrin::bench
