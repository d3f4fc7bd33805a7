// The self-test's log: every line on standard error and, in a self-test, appended to the log file
// beside the report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "self_test/request.h"

namespace tavrin::shell::self_test {

// The report path with its extension replaced by "log" (".log" added when it has none).
std::string log_path(std::string_view report);

// "<pid> <text>" with the text's line breaks joined by " | ".
std::string log_line(long pid, std::string_view text);

// The text on standard error; with a request also its line appended to the log file, which is opened
// and closed for this one line. Any thread; never fails towards the caller.
void log_for(const std::optional<Request>& request, std::string_view text);

// `log_for` with this process's request.
void log(std::string_view text);

}  // namespace tavrin::shell::self_test
