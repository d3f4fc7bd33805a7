#pragma once
// The UTF-8 helpers the prelude builds TextEncoder and TextDecoder on, and the byte-range reader they share.

#include <jsi/jsi.h>

#include <cstddef>
#include <cstdint>

#include "runtime/ByteViews.h"

namespace tavrin::player {

namespace jsi = facebook::jsi;


// Arguments index, index + 1 and index + 2 as (ArrayBuffer, byteOffset, byteLength), checked to lie inside
// the buffer. Throws "The view is not over an ArrayBuffer" or "The view lies outside its buffer".
ByteView viewBytes(jsi::Runtime& runtime, const jsi::Value* args, size_t count, size_t index);

// (string) → a new ArrayBuffer that owns the encoded bytes.
jsi::Value utf8Encode(jsi::Runtime& runtime, const jsi::Value* args, size_t count);
// (string, buffer, byteOffset, byteLength) → [code units read, bytes written].
jsi::Value utf8EncodeInto(jsi::Runtime& runtime, const jsi::Value* args, size_t count);
// (buffer, byteOffset, byteLength, fatal) → string, or null when fatal and the bytes are not valid UTF-8.
jsi::Value utf8Decode(jsi::Runtime& runtime, const jsi::Value* args, size_t count);

}  // namespace tavrin::player
