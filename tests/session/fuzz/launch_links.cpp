// A later launch's command line as any bus client may send it (arguments split at NUL bytes): the deep-link
// plugin reports only links of its scheme, each as the URL parser wrote it, and never fails.
#include <cstdint>
#include <string>
#include <vector>

#include "webview/DeepLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> commandLine = {"tavrin"};
  std::string argument;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      commandLine.push_back(std::move(argument));
      argument.clear();
    } else {
      argument.push_back(static_cast<char>(data[i]));
    }
  }
  commandLine.push_back(std::move(argument));
  tavrin::webview::DeepLink deepLink(nullptr, {"tavrin"});
  const bool opened = deepLink.handleCommandLine(commandLine);
  const auto current = deepLink.current();
  if (opened != (current != nullptr)) __builtin_trap();
  if (!current) return 0;
  if (current->empty() || current->size() >= commandLine.size()) __builtin_trap();
  for (const auto& link : *current) {
    if (link.rfind("tavrin:", 0) != 0) __builtin_trap();
  }
  return 0;
}
