// DejaVu Sans, embedded at build time; nothing may depend on its size.
#pragma once

#include <cstddef>

namespace tavrin::player::display {

const unsigned char* fallbackFontData();
std::size_t fallbackFontSize();

}  // namespace tavrin::player::display
