// Texts between the shell and the player: lossy UTF-8 reading, NUL-terminated strings and system errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::shell::player::text {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD (each maximal invalid part once).
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8 as they stand.
bool valid_utf8(std::string_view bytes);

// Nothing when the text holds no NUL byte, else "nul byte found in provided data at position: N".
std::optional<std::string> interior_nul(std::string_view text);

// The system's description of the error number followed by " (os error N)".
std::string os_error(int number);

}  // namespace tavrin::shell::player::text
