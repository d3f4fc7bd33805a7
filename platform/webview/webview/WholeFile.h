// Files written whole: a temporary file in the same folder, renamed into place, so that a reader
// (or a crash) never sees half of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::webview {

// Writes `bytes` to `path` through a temporary file beside it. The file keeps the permissions of the
// file it replaces; a new file gets 0600. The error text, or nothing. Any thread; callers serialise
// writes to one path.
std::optional<std::string> writeWholeFile(const std::string& path, std::string_view bytes);

// The whole file, or the error text (errno's text for a missing file: "No such file or directory").
std::optional<std::string> readWholeFile(const std::string& path, std::string& out);
// As above, refused with "larger than <limit> bytes" (and `out` left empty) past `limit`: nothing beyond
// it is read.
std::optional<std::string> readWholeFile(const std::string& path, std::string& out, uint64_t limit);

}  // namespace tavrin::webview
