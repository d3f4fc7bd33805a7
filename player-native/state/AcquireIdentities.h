// Turns the identities a node names into its state slots.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "state/StateRegistry.h"

namespace tavrin {

inline constexpr std::string_view kIdentityNotANodeHash = "an identity must be a legacy node hash";

// The largest whole number a JavaScript number holds exactly.
inline constexpr double kMaxNodeHash = 9007199254740991.0;

// NaN fails every comparison; floor leaves infinities alone, and they are out of range.
inline bool isLegacyNodeHash(double identity) noexcept {
  return identity >= 0.0 && identity <= kMaxNodeHash && std::floor(identity) == identity;
}

// Control thread only. Fills slots from identities[0..N) and returns an empty string, or returns the
// refusal and leaves slots untouched. An identity named k times before in the list gets sub-key k, so a
// node that names one identity twice still gets two cells, and a rebuilt node gets the same cells in the
// same places. All slots are acquired before any is replaced: a node that reorders its identities must
// not let a slot die between releasing it from one place and asking for it in another.
template <std::size_t N>
std::string acquireIdentities(const double* identities, std::array<std::shared_ptr<StateSlot>, N>& slots,
                              StateRegistry& registry) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!isLegacyNodeHash(identities[i])) return std::string(kIdentityNotANodeHash);
  }
  std::array<std::shared_ptr<StateSlot>, N> acquired;
  for (std::size_t i = 0; i < N; ++i) {
    long subKey = 0;
    for (std::size_t j = 0; j < i; ++j) subKey += identities[j] == identities[i] ? 1 : 0;
    acquired[i] = registry.acquire(static_cast<long>(identities[i]), subKey);
  }
  slots = std::move(acquired);
  return {};
}

}  // namespace tavrin
