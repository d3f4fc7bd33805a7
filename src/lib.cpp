#include "lib.h"

#include <cstdio>
#include <exception>
#include <string>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "webview/App.h"
#include "webview/Panic.h"

namespace tavrin::shell {

namespace {

constexpr int kContextFailedExitCode = 101;
constexpr std::string_view kBuildFailed = "the Tavrin desktop app failed to build: ";
constexpr std::string_view kNoMainWindow = "the configuration declares no main window";

std::optional<std::string> createMainWindow(webview::App& app) {
  for (const auto& config : app.config().windows) {
    if (config.label != context::kMainWindowLabel) continue;
    auto created = app.createWindow(config);
    if (auto* error = std::get_if<std::string>(&created)) return *error;
    return std::nullopt;
  }
  return std::string(kNoMainWindow);
}

}  // namespace

int run(int, char**) {
  webview::Context context;
  try {
    context = context::build(context::webAssets());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
    return kContextFailedExitCode;
  }

  webview::Builder builder;
  builder.setup(createMainWindow);
  std::unique_ptr<webview::App> app;
  try {
    app = builder.build(std::move(context));
  } catch (const std::exception& e) {
    webview::panic(std::string(kBuildFailed) + e.what());
  }
  return app->run(nullptr);
}

}  // namespace tavrin::shell
