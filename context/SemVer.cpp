/*
 * Turns version text into numbers, pre-release identifiers and build text, prints it back and
 * orders two versions. Parsing works from the right: the text after the first plus sign is cut
 * off, then the text after the first dash, and three dotted numbers must remain. The helpers
 * receive the whole text beside their slice so that the exception shows the full input. The
 * comparison of numeric identifiers relies on the parser having refused leading zeros.
 */
#include "context/SemVer.h"

#include <cctype>
#include <stdexcept>

namespace tavrin::context {

namespace {

constexpr std::string_view kBadVersion = "not a semantic version: ";

bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint64_t parseNumber(std::string_view s, std::string_view whole) {
  // Nineteen digits cannot overflow: 9999999999999999999 is below the 64-bit limit of
  // 18446744073709551615. A lone "0" passes, "01" does not.
  if (!isNumeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) {
    throw std::invalid_argument(std::string(kBadVersion) + std::string(whole));
  }
  uint64_t value = 0;
  for (char c : s) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

std::vector<std::string> identifiers(std::string_view s, std::string_view whole, bool numericRules) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ok = !part.empty();
    for (char c : part) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
    if (ok && numericRules && isNumeric(part) && part.size() > 1 && part[0] == '0') ok = false;
    if (!ok) throw std::invalid_argument(std::string(kBadVersion) + std::string(whole));
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

SemVer SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part goes first because it may hold dashes itself: in "1.0.0+a-b" the dash belongs
  // to the build.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    identifiers(rest.substr(plus + 1), text, false);
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = identifiers(rest.substr(dash + 1), text, true);
    rest = rest.substr(0, dash);
  }
  size_t first = rest.find('.');
  size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    throw std::invalid_argument(std::string(kBadVersion) + std::string(text));
  }
  v.major = parseNumber(rest.substr(0, first), text);
  v.minor = parseNumber(rest.substr(first + 1, second - first - 1), text);
  v.patch = parseNumber(rest.substr(second + 1), text);
  return v;
}

std::string SemVer::toString() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // True orders after false, so the version without identifiers is the greater one: 1.0.0 follows
  // 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = isNumeric(x), yn = isNumeric(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" comes before "10" and no
      // conversion can overflow.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // After an equal prefix the longer list is greater: 1.0.0-a precedes 1.0.0-a.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace tavrin::context
