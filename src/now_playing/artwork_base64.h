// The artwork's base64 reader: standard alphabet, canonical padding, nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::shell::now_playing::artwork {

// The decoded bytes, or what is wrong with the text. Refuses whitespace, the URL alphabet, missing or
// misplaced padding, and a last character with bits beyond the data.
std::variant<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace tavrin::shell::now_playing::artwork
