// The argument readers of the drawing binding: each reads one value and, when it does not fit, throws the
// binding's typed error quoting the name it was given. JS thread only.
#pragma once

#include <jsi/jsi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "display/DisplayList.h"

namespace tavrin::player::display {

namespace jsi = facebook::jsi;

// Bytes inside a JavaScript buffer, valid while the buffer lives and is not detached.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// A string's UTF-8 text.
std::string toText(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name);
// An ArrayBuffer's bytes, or the bytes a view (an object with "buffer", "byteOffset", "byteLength") names.
ByteView toBytes(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name);
// A player canvas with its current texture.
DisplayTarget toTarget(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name);

// A JavaScript number as a 32-bit float: beyond the float range it is an infinity, never undefined behaviour.
float toFloat32(double value);

}  // namespace tavrin::player::display
