#include "single_instance.h"

#include <array>
#include <cstdio>

#include "context/Config.h"
#include "self_test/request.h"
#include "webview/DeepLink.h"
#include "webview/SingleInstance.h"

namespace tavrin::shell::single_instance {

namespace {

constexpr std::string_view kCouldNotFocus = "could not focus the running app: ";

WindowRequests windowRequests(webview::App& app) {
  if (auto seam = app.state<WindowRequests>()) return *seam;
  return {[](webview::App& a, std::string_view label) { return a.show(label); },
          [](webview::App& a, std::string_view label) { return a.unminimize(label); },
          [](webview::App& a, std::string_view label) { return a.focus(label); }};
}

void reportFailure(const std::string& error) {
  std::fprintf(stderr, "%s%s\n", kCouldNotFocus.data(), error.c_str());
  std::fflush(stderr);
}

void requestStep(webview::App& app, size_t step) {
  // The application outlives every task it still runs: its gate drops the rest when the loop ends.
  auto refusal = app.post([&app, step] {
    const std::string_view label = context::kMainWindowLabel;
    if (step == 0 && app.window(label) == nullptr) return;
    WindowRequests requests = windowRequests(app);
    const std::array<const WindowRequests::Request*, 3> chain = {&requests.show, &requests.unminimize,
                                                                 &requests.focus};
    if (auto error = (*chain[step])(app, label)) return reportFailure(*error);
    if (step + 1 < chain.size()) requestStep(app, step + 1);
  });
  if (refusal) reportFailure(*refusal);
}

}  // namespace

void focus(webview::App& app) { requestStep(app, 0); }

void on_launch(webview::App& app, const std::vector<std::string>& commandLine, const std::string&) {
  if (auto deepLink = app.state<webview::DeepLink>()) deepLink->handleCommandLine(commandLine);
  focus(app);
}

webview::Builder register_as(webview::Builder builder, bool selfTest) {
  if (!selfTest) builder.plugin(webview::singleInstancePlugin(on_launch));
  return builder;
}

webview::Builder register_(webview::Builder builder) {
  return register_as(std::move(builder), self_test::request().has_value());
}

}  // namespace tavrin::shell::single_instance
