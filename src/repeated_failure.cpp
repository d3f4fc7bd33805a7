#include "repeated_failure.h"

#include <cstdio>

namespace tavrin::shell {

RepeatedFailure::~RepeatedFailure() {
  const uint64_t times = count();
  if (times < 2) return;
  // A line that ends where a failure's own text went ("…failed: ") ends at its words.
  std::string_view line = line_;
  while (!line.empty() && (line.back() == ' ' || line.back() == ':')) line.remove_suffix(1);
  std::fprintf(stderr, "%.*s (%llu times in all)\n", static_cast<int>(line.size()), line.data(),
               static_cast<unsigned long long>(times));
}

void RepeatedFailure::report() noexcept { report({}); }

void RepeatedFailure::report(std::string_view detail) noexcept {
  if (count_.fetch_add(1, std::memory_order_relaxed) != 0) return;
  std::fprintf(stderr, "%s%.*s\n", line_.c_str(), static_cast<int>(detail.size()), detail.data());
}

}  // namespace tavrin::shell
