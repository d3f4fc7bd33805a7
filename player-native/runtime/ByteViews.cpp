#include "runtime/ByteViews.h"

#include <cmath>

namespace tavrin::player {
namespace {

constexpr double kMaxSafe = 9007199254740992.0;  // 2^53

double numberOrNaN(const jsi::Value& value) { return value.isNumber() ? value.getNumber() : std::nan(""); }

// One count under a rule, or NaN when the rule refuses it.
double count(double value, ByteCounts counts) {
  switch (counts) {
    case ByteCounts::zeroUnlessNumber:
      if (std::isnan(value)) return 0;
      [[fallthrough]];
    case ByteCounts::wholeNumbers:
      return std::isfinite(value) && value >= 0 && std::trunc(value) == value ? value : std::nan("");
    case ByteCounts::truncated:
      return value >= 0 && value < kMaxSafe ? std::trunc(value) : std::nan("");
    case ByteCounts::clamped:
      if (!(value >= 0)) return 0;
      return value >= kMaxSafe ? kMaxSafe : std::trunc(value);
  }
  return std::nan("");
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> byteRange(double offset, double length, std::size_t size,
                                                             ByteCounts counts) {
  const double start = count(offset, counts);
  const double bytes = count(length, counts);
  // Compared as doubles: every size is exact there, and a start or length past it cannot wrap.
  if (std::isnan(start) || std::isnan(bytes) || start > double(size) || bytes > double(size) - start)
    return std::nullopt;
  return std::pair<std::size_t, std::size_t>{std::size_t(start), std::size_t(bytes)};
}

ByteView bufferBytes(jsi::Runtime& runtime, jsi::ArrayBuffer buffer) {
  const std::size_t size = buffer.size(runtime);
  std::uint8_t* data = buffer.data(runtime);
  // A detached buffer has no bytes, whatever was asked of it.
  if (size == 0 || data == nullptr) return {};
  return {data, size, std::move(buffer)};
}

ViewRead readRange(jsi::Runtime& runtime, jsi::ArrayBuffer buffer, double offset, double length, ByteCounts counts) {
  ByteView all = bufferBytes(runtime, std::move(buffer));
  const auto range = byteRange(offset, length, all.size, counts);
  if (!range) return {ViewFault::outside, {}};
  if (range->second == 0) return {};
  all.data += range->first;
  all.size = range->second;
  return {ViewFault::none, std::move(all)};
}

ViewRead readView(jsi::Runtime& runtime, const jsi::Object& view, ByteCounts counts) {
  // Each property once, in this order; any of them may run a getter.
  const jsi::Value buffer = view.getProperty(runtime, "buffer");
  const double offset = numberOrNaN(view.getProperty(runtime, "byteOffset"));
  const double length = numberOrNaN(view.getProperty(runtime, "byteLength"));
  if (!buffer.isObject()) return {ViewFault::notOverABuffer, {}};
  const jsi::Object object = buffer.getObject(runtime);
  if (!object.isArrayBuffer(runtime)) return {ViewFault::notOverABuffer, {}};
  // The size is taken now, after the last getter ran.
  return readRange(runtime, object.getArrayBuffer(runtime), offset, length, counts);
}

}  // namespace tavrin::player
