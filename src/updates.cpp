/*
 * Registers the two plugins behind self-update, checks the configuration for update addresses and
 * carries out a requested restart.
 */
#include "updates.h"

#include <cstdio>

#include "webview/Process.h"
#include "webview/Updater.h"

namespace tavrin::shell::updates {

namespace {
constexpr int kRestartFailedExitCode = 1;
}  // namespace

webview::Builder register_(webview::Builder builder) {
  builder.plugin(webview::updaterPlugin());
  builder.plugin(webview::processPlugin());
  return builder;
}

bool has_endpoints(const webview::Json& plugins) {
  // Each level is checked to be an object before a key is looked up in it.
  if (!plugins.is_object() || plugins.empty()) return false;
  auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return false;
  auto endpoints = updater->find("endpoints");
  return endpoints != updater->end() && endpoints->is_array() && !endpoints->empty();
}

int restart_if_requested(int exitCode) {
  if (auto error = webview::process::restartIfRequested()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    // Replaces the run's own code, so a failed restart shows even after a run that ended with 0.
    return kRestartFailedExitCode;
  }
  return exitCode;
}

}  // namespace tavrin::shell::updates
