#pragma once
// The one reader of bytes that a program hands the player in place: an ArrayBuffer, or a view of one (a typed
// array, a DataView, or any object with "buffer", "byteOffset" and "byteLength"). Every binding reads through
// it. JS thread only.
//
// A view's three properties are each read once, and whatever getters they have run then. Only afterwards is
// the buffer's size taken and the range checked against it, so a getter that detaches, shrinks or swaps the
// buffer fails the read instead of pointing past live memory. Nothing is copied: the caller uses the bytes
// before any more JavaScript runs (another argument's getter could detach them again).

#include <jsi/jsi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavrin::player {

namespace jsi = facebook::jsi;

// Bytes inside a JavaScript buffer; data is null when size is 0. The view holds the buffer, so that one a
// getter made afresh stays alive while the bytes are used. Writable: some bindings answer into them.
struct ByteView {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::optional<jsi::ArrayBuffer> buffer;
};

// How an offset and a length given as JavaScript values become a byte range.
enum class ByteCounts : std::uint8_t {
  // Not a number reads as 0; a number must be finite, whole and not negative.
  zeroUnlessNumber,
  // A number that is finite, whole and not negative; anything else is outside.
  wholeNumbers,
  // Not negative and below 2^53, truncated; NaN is outside.
  truncated,
  // A count as the engine reads one: NaN and negatives 0, fractions truncated, 2^53 and above 2^53.
  clamped,
};

// offset and length (JavaScript numbers, NaN for what is not one) as a range inside size bytes, or none.
std::optional<std::pair<std::size_t, std::size_t>> byteRange(double offset, double length, std::size_t size,
                                                             ByteCounts counts);

enum class ViewFault : std::uint8_t { none, notOverABuffer, outside };

struct ViewRead {
  ViewFault fault = ViewFault::none;
  ByteView bytes;
};

// All the bytes of an ArrayBuffer (none once it is detached).
ByteView bufferBytes(jsi::Runtime& runtime, jsi::ArrayBuffer buffer);

// The bytes a view names: its "buffer" must be an ArrayBuffer (else notOverABuffer) and its "byteOffset" and
// "byteLength" a range inside that buffer as it is once every getter ran (else outside).
ViewRead readView(jsi::Runtime& runtime, const jsi::Object& view, ByteCounts counts);

// An explicit (buffer, offset, length) triple, checked the same way.
ViewRead readRange(jsi::Runtime& runtime, jsi::ArrayBuffer buffer, double offset, double length, ByteCounts counts);

}  // namespace tavrin::player
