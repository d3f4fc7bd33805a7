#include "self_test/request.h"

#include <cstdlib>
#include <string_view>

#include "player/text.h"
#include "webview/DeepLink.h"

namespace tavrin::shell::self_test {

namespace {

constexpr std::string_view kReportArgument = "--tavrin-desktop-self-test=";
constexpr std::string_view kUpdateArgument = "--tavrin-desktop-self-test-update";

// The command line as the kernel holds it, so that the request needs no hand-over from main.
std::vector<std::string> ownArguments() {
  std::vector<std::string> arguments = webview::ownCommandLine();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace

std::optional<Request> request_from(const char* reportEnv, const char* updateEnv,
                                    const std::vector<std::string>& arguments) {
  if (reportEnv != nullptr && *reportEnv != '\0') {
    return Request{reportEnv, updateEnv != nullptr && std::string_view(updateEnv) == "1"};
  }
  std::optional<std::string> report;
  bool update = false;
  // Only the self-test's own arguments may stand on the line; anything else means no self-test.
  for (const auto& argument : arguments) {
    if (!player::text::valid_utf8(argument)) return std::nullopt;
    if (argument == kUpdateArgument) {
      update = true;
    } else if (argument.size() > kReportArgument.size() && argument.starts_with(kReportArgument)) {
      report = argument.substr(kReportArgument.size());
    } else {
      return std::nullopt;
    }
  }
  if (!report) return std::nullopt;
  return Request{*report, update};
}

const std::optional<Request>& request() {
  static const std::optional<Request> value =
      request_from(std::getenv("TAVRIN_DESKTOP_SELF_TEST"), std::getenv("TAVRIN_DESKTOP_SELF_TEST_UPDATE"),
                   ownArguments());
  return value;
}

}  // namespace tavrin::shell::self_test
