// A background failure that can repeat many times a second (a send to a page that is gone, a device that
// is missing at every poll, whatever a peer or another bus client can cause at its own rate): written to
// standard error the first time, then only counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::shell {

class RepeatedFailure {
 public:
  explicit RepeatedFailure(std::string line) : line_(std::move(line)) {}
  // When it happened more than once, one more line tells how often.
  ~RepeatedFailure();
  RepeatedFailure(const RepeatedFailure&) = delete;
  RepeatedFailure& operator=(const RepeatedFailure&) = delete;

  // Any thread; never blocks on more than the one write.
  void report() noexcept;
  // The same, the first line followed by this failure's own text.
  void report(std::string_view detail) noexcept;
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  const std::string line_;
  std::atomic<uint64_t> count_{0};
};

}  // namespace tavrin::shell
