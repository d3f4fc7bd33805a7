#pragma once
// UTF-8 encoding and decoding as the WHATWG Encoding Standard's UTF-8 encoder and decoder, without the
// byte-order-mark handling (the prelude does that itself).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::player {

// Lone surrogates become U+FFFD.
std::vector<uint8_t> encodeUtf8(std::u16string_view text);

// Writes whole characters while they fit; returns (code units read, bytes written).
std::pair<size_t, size_t> encodeUtf8Into(std::u16string_view text, uint8_t* destination, size_t capacity);

// Bad sequences become U+FFFD, or, when fatal, the whole decode is refused (empty).
std::optional<std::u16string> decodeUtf8(const uint8_t* bytes, size_t length, bool fatal);

// The byte range (offset, length) of a buffer of `size` bytes, as the text helpers read it from JavaScript
// numbers: both below 2^53 and not negative, truncated, and inside the buffer. NaN is outside.
std::optional<std::pair<size_t, size_t>> byteRangeInside(double offset, double length, size_t size);

}  // namespace tavrin::player
