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

// A string's UTF-8 text.
std::string toText(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name);
// Bytes are read by readBytes (host/ByteArguments.h), with the binding's rows there.
// A player canvas with its current texture.
DisplayTarget toTarget(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name);

// A JavaScript number as a 32-bit float: beyond the float range it is an infinity, never undefined behaviour.
float toFloat32(double value);

}  // namespace tavrin::player::display
