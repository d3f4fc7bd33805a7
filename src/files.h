// Whole writes to files: a report or a log line is never left cut by a short write.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::shell::files {

enum class Mode { Truncate, Append };

// Creates the file (0666 before the umask), truncates it or appends to it, and writes all of `text`.
// Answers 0, or the error number of the first failure (the close's too).
int write_all(const std::string& path, std::string_view text, Mode mode);

}  // namespace tavrin::shell::files
