#pragma once
// The JSON text grammar as the engine's `JSON.parse` reads it, for bytes that go to the program unparsed.

#include <cstddef>
#include <cstdint>

namespace tavrin::player {

// True when the bytes are well-formed UTF-8 holding exactly one JSON value, with only tab, line feed,
// carriage return and space around it. A `\u` escape may name a lone surrogate, as `JSON.stringify` writes
// one; a byte-order mark or any other white space is refused. Nesting depth is bounded by memory only.
bool isEngineJsonText(const uint8_t* bytes, size_t length);

}  // namespace tavrin::player
