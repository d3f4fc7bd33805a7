// The one meter of native work whose amount a program chooses (ops, segments, stops, filter nodes and their
// pixels, glyphs, layout and accessibility nodes, entries of a batch). Every such loop charges what it did;
// the meter asks whether the time limit has passed once the work charged since it last asked reaches a bound,
// so a call runs at most one bound's work past the limit, however large its input. Once it answers true it
// stays true: the loop gives up, keeps nothing it half made, and the runtime reports the time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace tavrin::player {

class CostMeter {
 public:
  // A unit is about one pixel's work or one element's (a segment, a stop, a node). This many between two
  // looks at the limit is tens of microseconds of work.
  static constexpr std::uint64_t kUnitsPerLook = std::uint64_t{1} << 16;

  CostMeter() = default;
  // timeUp (may be empty: no limit) answers whether the caller's time is up; any thread's answer will do.
  explicit CostMeter(std::function<bool()> timeUp) : timeUp_(std::move(timeUp)) {}

  // Adds the work done; true once the time is up. A charge of a bound or more looks at once.
  bool charge(std::uint64_t units = 1) {
    if (stopped_) return true;
    owed_ += units;
    if (owed_ < kUnitsPerLook) return false;
    owed_ = 0;
    return look();
  }

  // Looks at the limit now, whatever was charged.
  bool stopped() { return stopped_ || look(); }

  // Whether an earlier look found the time up, without looking again.
  bool hasStopped() const { return stopped_; }

 private:
  bool look() {
    if (timeUp_ && timeUp_()) stopped_ = true;
    return stopped_;
  }

  std::function<bool()> timeUp_;
  std::uint64_t owed_ = 0;
  bool stopped_ = false;
};

}  // namespace tavrin::player
