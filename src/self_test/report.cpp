/*
 * Decodes the check results from call arguments, turns them into the JSON report and derives the
 * exit code from them. Reader decodes one result and throws ConversionError on a missing field or
 * a wrong array length; write_report stores the text from report_text and returns the verdict of
 * exit_code, unless the write fails.
 */
#include "self_test/report.h"

#include "files.h"
#include "host_info.h"
#include "player/text.h"
#include "self_test/log.h"

namespace tavrin::shell::self_test {

namespace {

constexpr std::string_view kCouldNotWrite = "the self-test could not write ";
constexpr int kIndent = 2;

}  // namespace

std::string report_text(std::string_view version, const std::vector<CheckResult>& results) {
  webview::OrderedJson checks = webview::OrderedJson::array();
  for (const auto& result : results) {
    webview::OrderedJson check = webview::OrderedJson::object();
    check["detail"] = result.detail;
    check["name"] = result.name;
    check["passed"] = result.passed;
    check["required"] = result.required;
    checks.push_back(std::move(check));
  }
  webview::OrderedJson report = webview::OrderedJson::object();
  report["version"] = std::string(version);
  report["channel"] = std::string(host::kChannel);
  report["variant"] = nullptr;
  report["os"] = std::string(host::kOs);
  report["arch"] = std::string(host::kArch);
  report["checks"] = std::move(checks);
  // Ordered JSON keeps the keys in the order inserted above. With replace, a detail holding
  // invalid UTF-8 is written with U+FFFD where the strict default would throw.
  return report.dump(kIndent, ' ', false, webview::OrderedJson::error_handler_t::replace) + "\n";
}

int exit_code(const std::vector<CheckResult>& results) {
  for (const auto& result : results) {
    // A failed optional check leaves the code at 0, as does an empty list.
    if (result.required && !result.passed) return 1;
  }
  return 0;
}

int write_report(const Request& request, std::string_view version, const std::vector<CheckResult>& results) {
  if (int error = files::write_all(request.report, report_text(version, results), files::Mode::Truncate)) {
    // A lost report outranks the checks: the answer is 1 even when all of them passed. The message
    // goes to the log beside the given request's report.
    log_for(request, std::string(kCouldNotWrite) + request.report + ": " + player::text::os_error(error));
    return 1;
  }
  return exit_code(results);
}

}  // namespace tavrin::shell::self_test

namespace tavrin::webview::args {

namespace {

const Json& checkField(const Json& value, const char* key) {
  auto found = value.find(key);
  if (found == value.end()) throw ConversionError(std::string("missing field `") + key + "`");
  return *found;
}

}  // namespace

shell::self_test::CheckResult Reader<shell::self_test::CheckResult>::read(const Json& value) {
  constexpr size_t kFields = 4;
  if (value.is_array()) {
    if (value.size() != kFields) {
      throw ConversionError("invalid length " + std::to_string(value.size()) + ", expected 4 fields of a check result");
    }
    return {Reader<std::string>::read(value[0]), Reader<std::string>::read(value[1]), Reader<bool>::read(value[2]),
            Reader<bool>::read(value[3])};
  }
  if (!value.is_object()) fail("a check result", value);
  // Braces evaluate left to right, so an empty object names detail as the missing field.
  return {Reader<std::string>::read(checkField(value, "detail")), Reader<std::string>::read(checkField(value, "name")),
          Reader<bool>::read(checkField(value, "passed")), Reader<bool>::read(checkField(value, "required"))};
}

}  // namespace tavrin::webview::args
