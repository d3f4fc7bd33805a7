#include "repeated_failure.h"

#include <cstdio>

namespace tavrin::shell {

RepeatedFailure::~RepeatedFailure() {
  const uint64_t times = count();
  if (times < 2) return;
  std::fprintf(stderr, "%s (%llu times in all)\n", line_.c_str(), static_cast<unsigned long long>(times));
}

void RepeatedFailure::report() noexcept {
  if (count_.fetch_add(1, std::memory_order_relaxed) != 0) return;
  std::fprintf(stderr, "%s\n", line_.c_str());
}

}  // namespace tavrin::shell
