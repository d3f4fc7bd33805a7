/*
 * Builds two JSON objects: one about the build, from constants and the application's
 * configuration, and one about the machine, from the scheduler's affinity mask and two text files.
 * On the machine side each source goes through a step that returns an optional, and a key is
 * written just when that optional is filled, so one unreadable source leaves the others intact.
 * Both files pass through readText first, which means memory_bytes and clean_model are handed
 * valid UTF-8 there.
 */
#include "host_info.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "updates.h"
#include "webview/WholeFile.h"

namespace tavrin::shell {

namespace host {

webview::OrderedJson host_info(std::string_view version, const webview::Json& plugins) {
  webview::OrderedJson info = webview::OrderedJson::object();
  info["appVersion"] = std::string(version);
  info["arch"] = std::string(kArch);
  info["channel"] = std::string(kChannel);
  info["os"] = std::string(kOs);
  info["updatesConfigured"] = updates::has_endpoints(plugins);
  // The key is present with a null value rather than left out.
  info["variant"] = nullptr;
  return info;
}

webview::OrderedJson host_info(const webview::App& app) {
  return host_info(app.package().version, app.config().plugins);
}

}  // namespace host

namespace device {

namespace {

constexpr std::string_view kMemTotal = "MemTotal:";
constexpr std::string_view kKilobytes = "kB";
constexpr uint64_t kKilobyte = 1024;
// Matched against the whole trimmed name without regard to ASCII case, so a longer name that
// merely contains one of these is kept.
constexpr std::array<std::string_view, 4> kPlaceholders = {"to be filled by o.e.m.", "system product name",
                                                           "not applicable", "default string"};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Words of a line, split at runs of white space.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isAsciiSpace(text[i])) ++i;
    // The start equals the end only after trailing white space, so no empty word is ever returned.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// An unsigned 64-bit decimal: an optional '+', then at least one digit and nothing else, no overflow.
std::optional<uint64_t> parseUnsigned(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since the wrapped result could look valid. The largest
    // value ends in 5: with 1844674407370955161 read so far, a digit 5 gives the limit
    // 1844674407370955161 and passes, while a 6 gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One UTF-8 decoded code point with its length in bytes; nothing for a malformed sequence.
struct CodePoint {
  char32_t value;
  size_t length;
};

std::optional<CodePoint> decodeAt(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return CodePoint{lead, 1};
  size_t length;
  char32_t value;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80, and is refused.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Has to come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Surrogates and values past U+10FFFF can be spelled in these bit patterns but are not valid
  // UTF-8.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

// Unicode's White_Space property.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text as code points, each with the byte offset where it starts; nothing when it is not UTF-8.
std::optional<std::vector<std::pair<char32_t, size_t>>> codePoints(std::string_view text) {
  std::vector<std::pair<char32_t, size_t>> points;
  for (size_t at = 0; at < text.size();) {
    auto point = decodeAt(text, at);
    if (!point) return std::nullopt;
    points.emplace_back(point->value, at);
    at += point->length;
  }
  return points;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The file as text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> readText(const std::string& path) {
  std::string text;
  // A truthy result from readWholeFile means failure. The decoded code points are discarded; only
  // their existence matters here.
  if (webview::readWholeFile(path, text) || !codePoints(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<uint64_t> available_processors() {
  // Sized for machines with more processors than a default cpu_set_t holds.
  for (size_t count = CPU_SETSIZE; count <= (1u << 16); count *= 2) {
    auto release = [](cpu_set_t* set) { CPU_FREE(set); };
    std::unique_ptr<cpu_set_t, decltype(release)> set(CPU_ALLOC(count), release);
    if (!set) return std::nullopt;
    // The _S macros and the system call take the size in bytes, which is rounded up to whole mask
    // words, not the number of processors.
    size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      int n = CPU_COUNT_S(size, set.get());
      if (n <= 0) return std::nullopt;
      return static_cast<uint64_t>(n);
    }
    // EINVAL is how the kernel reports a mask smaller than its own, so it alone leads to another
    // round with twice the room. Any other error would not be cured by a larger set.
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> memory_bytes(std::string_view meminfo) {
  while (!meminfo.empty()) {
    size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    // The last line may lack a newline; then everything is consumed, which ends the loop.
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kMemTotal)) continue;
    auto parts = words(line.substr(kMemTotal.size()));
    if (parts.empty()) continue;
    auto number = parseUnsigned(parts[0]);
    if (!number) continue;
    uint64_t bytes = *number;
    if (parts.size() >= 2) {
      // A line with another unit or an overflowing product is skipped and the search goes on,
      // whereas a zero ends it below. "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216, and a
      // number without a unit is taken as bytes.
      if (parts[1] != kKilobytes || *number > UINT64_MAX / kKilobyte) continue;
      bytes = *number * kKilobyte;
    }
    if (bytes == 0) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::string> clean_model(std::string_view productName) {
  std::string text;
  // NULs are dropped wherever they stand, before decoding, so that the offsets computed next refer
  // to the cleaned text.
  for (char c : productName) {
    if (c != '\0') text += c;
  }
  auto points = codePoints(text);
  if (!points) return std::nullopt;
  size_t first = 0;
  size_t last = points->size();
  while (first < last && isWhiteSpace((*points)[first].first)) ++first;
  while (last > first && isWhiteSpace((*points)[last - 1].first)) --last;
  if (first == last) return std::nullopt;
  // Turns a code point index into a byte offset. The index one past the last point has no entry
  // and maps to the end of the text.
  auto byteAt = [&](size_t index) { return index < points->size() ? (*points)[index].second : text.size(); };
  std::string_view trimmed = std::string_view(text).substr(byteAt(first), byteAt(last) - byteAt(first));
  for (auto placeholder : kPlaceholders) {
    if (equalsIgnoringAsciiCase(trimmed, placeholder)) return std::nullopt;
  }
  // The limit counts code points, so a multi-byte character is never split. Cutting can leave
  // white space at the new end, hence the second trim; it stops before reaching first, which is
  // known not to be white space.
  size_t kept = std::min(last, first + kModelCharacters);
  while (kept > first && isWhiteSpace((*points)[kept - 1].first)) --kept;
  return std::string(std::string_view(text).substr(byteAt(first), byteAt(kept) - byteAt(first)));
}

webview::OrderedJson read_device_info(const Sources& sources) {
  webview::OrderedJson info = webview::OrderedJson::object();
  // An empty std::function tests false and selects the real query. A supplied function that
  // returns nothing is final: the key is left out, with no fallback.
  auto processors = sources.processors ? sources.processors() : available_processors();
  if (processors) info["logicalCoreCount"] = *processors;
  if (auto meminfo = readText(sources.meminfo)) {
    if (auto bytes = memory_bytes(*meminfo)) info["memoryBytes"] = *bytes;
  }
  if (auto product = readText(sources.productName)) {
    if (auto model = clean_model(*product)) info["model"] = *model;
  }
  return info;
}

}  // namespace device

}  // namespace tavrin::shell
