// The self-test's verdict: the check results the web UI sends, the report file and the exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "self_test/request.h"
#include "webview/Args.h"

namespace tavrin::shell::self_test {

struct CheckResult {
  std::string detail;
  std::string name;
  bool passed = false;
  bool required = false;
};

// The pretty-printed report with its one final newline.
std::string report_text(std::string_view version, const std::vector<CheckResult>& results);

// 1 when a required check failed, else 0.
int exit_code(const std::vector<CheckResult>& results);

// Writes the report to the request's path and answers the exit code; a failure to write is logged and
// answers 1.
int write_report(const Request& request, std::string_view version, const std::vector<CheckResult>& results);

}  // namespace tavrin::shell::self_test

namespace tavrin::webview::args {

// An object with the four keys (others ignored), or the array [detail, name, passed, required].
template <>
struct Reader<shell::self_test::CheckResult> {
  static shell::self_test::CheckResult read(const Json& value);
};

}  // namespace tavrin::webview::args
