// Semantic versions: parsing and precedence, for the application's own version.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::context {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // ignored by precedence

  // Throws std::invalid_argument with the reason.
  static SemVer parse(std::string_view text);
  std::string toString() const;
};

// Precedence: a pre-release comes before its release; numeric identifiers compare as numbers and
// before alphanumeric ones.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace tavrin::context
