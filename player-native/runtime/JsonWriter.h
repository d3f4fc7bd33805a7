#pragma once
// The two primitive writers every native JSON line of the player is built with.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::player {

// One JSON string literal. The bytes are not checked as UTF-8 and "/" is not escaped.
void appendJsonString(std::string& out, std::string_view text);

// The shortest form that reads back to the same double; NaN and the infinities become 0.
void appendJsonNumber(std::string& out, double value);

// Integers in plain decimal.
void appendJsonInteger(std::string& out, int64_t value);
void appendJsonInteger(std::string& out, uint64_t value);

}  // namespace tavrin::player
