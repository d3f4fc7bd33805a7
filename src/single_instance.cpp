/*
 * Turns a later launch into a trimmed command line for the deep-link state and a chain of requests
 * on the main window. The chain is asynchronous: requestStep posts one step to the application,
 * and a step posts its successor only after its own request returned no error. FocusInFlight,
 * shared through the application's managed state, holds back a second chain and folds requests
 * made meanwhile into one follow-up. A chain that finishes, fails or is refused goes through
 * chainEnded, which frees the gate or starts that follow-up.
 */
#include "single_instance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

#include "context/Config.h"
#include "input_limits.h"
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

void requestStep(webview::App& app, size_t step);

void chainEnded(webview::App& app) {
  auto gate = app.state<FocusInFlight>();
  if (!gate) return;
  {
    std::lock_guard lock(gate->mutex);
    // With `again` set, `running` stays true across the hand-over, so a focus() that arrives
    // before the follow-up chain is posted only sets `again` and starts no chain of its own.
    gate->running = gate->again;
    if (!gate->again) return;
    gate->again = false;
  }
  // Called with the lock released: a refused post runs chainEnded on this same thread, which would
  // lock the non-recursive mutex twice.
  requestStep(app, 0);
}

void requestStep(webview::App& app, size_t step) {
  // The application outlives every task it still runs: its gate drops the rest when the loop ends.
  auto refusal = app.post([&app, step] {
    const std::string_view label = context::kMainWindowLabel;
    if (step == 0 && app.window(label) == nullptr) return chainEnded(app);
    WindowRequests requests = windowRequests(app);
    const std::array<const WindowRequests::Request*, 3> chain = {&requests.show, &requests.unminimize,
                                                                 &requests.focus};
    if (auto error = (*chain[step])(app, label)) return chainEnded(app), reportFailure(*error);
    if (step + 1 < chain.size()) return requestStep(app, step + 1);
    chainEnded(app);
  });
  if (refusal) chainEnded(app), reportFailure(*refusal);
}

}  // namespace

void focus(webview::App& app) {
  if (auto gate = app.state<FocusInFlight>()) {
    std::lock_guard lock(gate->mutex);
    if (gate->running) {
      gate->again = true;
      return;
    }
    gate->running = true;
  }
  requestStep(app, 0);
}

std::vector<std::string> bounded_command_line(std::vector<std::string> commandLine) {
  std::vector<std::string> kept;
  size_t tooLong = 0;
  // The extra one is the program's name at index 0, which is kept at any length. With a limit of 3
  // and six entries, the name and three arguments are looked at; one dropped for its length is not
  // replaced by a later one.
  const size_t looked = std::min(commandLine.size(), limits::kLaunchArguments + 1);
  for (size_t i = 0; i < looked; ++i) {
    if (i > 0 && commandLine[i].size() > limits::kLinkBytes) {
      tooLong++;
      continue;
    }
    kept.push_back(std::move(commandLine[i]));
  }
  // Any bus client may launch as often as it likes: the line comes at the 1st, 2nd, 4th … cut launch.
  static std::atomic<uint64_t> cutLaunches{0};
  if (tooLong > 0 || looked < commandLine.size()) {
    const uint64_t cut = ++cutLaunches;
    // Zero only for powers of two: 4 & 3 is 0, while 6 & 5 is 4.
    if ((cut & (cut - 1)) == 0) {
      std::fprintf(stderr, "%s%zu taken, %zu longer than %zu bytes left out, %s past the first %zu; launches cut so far: %llu\n",
                   limits::kLaunchTrimmed.data(), kept.empty() ? 0 : kept.size() - 1, tooLong, limits::kLinkBytes,
                   looked < commandLine.size() ? "more" : "none", limits::kLaunchArguments,
                   static_cast<unsigned long long>(cut));
      std::fflush(stderr);
    }
  }
  return kept;
}

void on_launch(webview::App& app, std::vector<std::string> commandLine, const std::string&) {
  if (auto deepLink = app.state<webview::DeepLink>()) {
    deepLink->handleCommandLine(bounded_command_line(std::move(commandLine)));
  }
  focus(app);
}

webview::Builder register_as(webview::Builder builder, bool selfTest) {
  builder.manage(std::make_shared<FocusInFlight>());
  if (!selfTest) builder.plugin(webview::singleInstancePlugin(on_launch));
  return builder;
}

webview::Builder register_(webview::Builder builder) {
  return register_as(std::move(builder), self_test::request().has_value());
}

}  // namespace tavrin::shell::single_instance
