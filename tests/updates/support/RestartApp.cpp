// A test application on the webview framework with the shell's updates registration. Its first run asks
// the process plugin for a restart; every run logs its start, its exit steps and its release to the file
// named by its first argument, so that the test can see the order and the second process.
#include <unistd.h>

#include <fstream>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "updates.h"
#include "webview/App.h"
#include "webview/WholeFile.h"

namespace {

using tavrin::webview::App;
using tavrin::webview::Invoke;
using tavrin::webview::Json;

void logLine(const std::string& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

// Calls a plugin command as the main window's page would, and logs its answer.
// True when it was answered without an error.
bool callAsPage(App& app, const std::string& log, const std::string& key) {
  auto link = std::make_shared<tavrin::webview::WebviewLink>();
  link->label = "main";
  auto ok = std::make_shared<bool>(false);
  Invoke call{key, Json::object(), {}, link, &app,
              tavrin::webview::Reply([log, key, ok](tavrin::webview::ReplyKind kind, std::string json) {
                *ok = kind == tavrin::webview::ReplyKind::Ok;
                logLine(log, key + (*ok ? " answered " : " refused ") + json);
              }),
              {}};
  app.dispatch(std::move(call), {"main", "main", tavrin::webview::ExecutionContext::Local});
  return *ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string log = argv[1];
  std::string before;
  (void)tavrin::webview::readWholeFile(log, before);
  const bool first = before.empty();
  logLine(log, std::string("start ") + (first ? "first" : "second") + " " + std::to_string(::getpid()));

  tavrin::webview::Builder builder;
  builder = tavrin::shell::updates::register_(std::move(builder));
  tavrin::webview::Plugin steps;
  steps.name = "steps";
  steps.exit = [log](App&) { logLine(log, "plugin exit"); };
  builder.plugin(steps);
  builder.setup([&](App& app) -> std::optional<std::string> {
    if (first) {
      callAsPage(app, log, "plugin:process|exit");
      // Without a restart the run ends at once with a code the test tells apart.
      if (!callAsPage(app, log, "plugin:process|restart")) app.exit(3);
    } else {
      app.spawn([&app] { app.exit(0); });
    }
    return std::nullopt;
  });
  auto app = builder.build(tavrin::context::build(tavrin::context::webAssets()));
  int code = app->run([&](App&, tavrin::webview::RunEvent) {
    logLine(log, "exit step 1");
    logLine(log, "exit step 2");
  });
  app.reset();
  logLine(log, "released");
  return tavrin::shell::updates::restart_if_requested(code);
}
