#include "lib.h"

#include <malloc.h>
#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "capture/linux_screen/portal.h"
#include "context/Context.h"
#include "context/Permissions.h"
#include "context/WebAssets.h"
#include "crash_reports.h"
#include "dispatcher.h"
#include "midi/watch.h"
#include "features.h"
#include "input_limits.h"
#include "ndi/plugin.h"
#include "ndi_send/plugin.h"
#include "network_midi/network_midi.h"
#include "osc/osc.h"
#include "now_playing/mpris.h"
#include "player/player.h"
#include "plugins_pending.h"
#include "self_test/watchdog.h"
#include "updates.h"
#include "web_raster.h"
#include "webview/Panic.h"
#include "window.h"

namespace tavrin::shell {

namespace {

constexpr size_t kContextStackBytes = 8u * 1024 * 1024;
constexpr int kContextFailedExitCode = 101;
constexpr const char* kContextThreadName = "context-create";
constexpr std::string_view kNoContextThread = "unable to create thread with 8MiB stack: ";
constexpr std::string_view kContextFailed = "the generated application context failed during its creation: ";
constexpr std::string_view kForcePanicVariable = "TAVRIN_DESKTOP_FORCE_PANIC";
constexpr std::string_view kForcedPanic = "TAVRIN_DESKTOP_FORCE_PANIC asked the shell to panic";
constexpr std::string_view kBuildFailed = "the Tavrin desktop app failed to build: ";

struct ContextJob {
  const ContextFactory* factory;
  std::optional<webview::Context> context;
  std::string error;
};

void* buildContext(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  webview::nameThisThread(kContextThreadName);
  try {
    job->context = (*job->factory)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The context is built on a thread with a large stack of its own and joined at once.
webview::Context contextOnOwnThread(const ContextFactory& factory) {
  ContextJob job{&factory, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, buildContext, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) webview::panic(std::string(kNoContextThread) + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::string line = std::string(kContextFailed) + job.error;
    // One line, whatever the error text holds.
    for (auto& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(kContextFailedExitCode);
  }
  return std::move(*job.context);
}

void clearNowPlaying(webview::App&) {
  // Its error has no caller to reach.
  (void)now_playing::mpris::off_runtime([] { now_playing::mpris::clear_now(); });
}

// Commands that wait on a person end first: their threads must be gone before the application.
void endWaitingCommands(webview::App& app) {
  capture::linux_screen::cancel_requests();
  dispatcher::join_waiting_commands(app);
}

constexpr std::array<ShutdownStep, 8> kExitSteps = {{
    {"waiting_commands", endWaitingCommands},
    {"now_playing", clearNowPlaying},
    {"midi", midi::stop_watching},
    {"osc", osc::close_all},
    {"ndi_send", ndi_send::close_all},
    {"ndi", ndi::close_all},
    {"network_midi", network_midi::close_all},
    {"player", player::shut_down},
}};

// glibc raises its thresholds as large blocks come and go, until each thread's heap may keep 64 MB free at
// its top for good, out of the system's reach: a large command body read once would leave that behind.
// Fixed thresholds map blocks as glibc's raised ones end up doing (32 MiB and more on their own) and hand
// back what is free at a heap's top past 1 MiB.
void keepMemoryReturnable() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits::kAllocatorMapBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits::kAllocatorTrimBytes));
}

}  // namespace

std::span<const ShutdownStep> exit_steps() { return kExitSteps; }

void on_run_event(webview::App& app, webview::RunEvent event) {
  if (event == webview::RunEvent::Exit) runSteps(app, exit_steps());
}

webview::Builder assemble(webview::Builder builder) {
  keepMemoryReturnable();
  builder = features::register_all(std::move(builder));
  builder = plugins_pending::register_(std::move(builder), context::resolvedTables());
  builder.invokeHandler(dispatcher::handle);
  builder.setup(window::create_main_window);
  return builder;
}

int run_with(const ContextFactory& makeContext) {
  webview::Context context = contextOnOwnThread(makeContext);

  // Before the crash hook, so that the crash hook hands every fatal error on to the self-test's log.
  self_test::start_watchdog_if_requested();

  crash_reports::install(crash_reports::context(context.package.version));

  const char* force = std::getenv(kForcePanicVariable.data());
  if (force != nullptr && std::string_view(force) == "1") webview::panic(kForcedPanic);

  webview::Builder builder = assemble(webview::Builder());
  std::unique_ptr<webview::App> app;
  try {
    app = builder.build(std::move(context));
  } catch (const std::exception& e) {
    webview::panic(std::string(kBuildFailed) + e.what());
  }
  int code = app->run(on_run_event);
  // A restart asked through the process plugin runs once everything the application held is released.
  app.reset();
  return updates::restart_if_requested(code);
}

int run(int, char**) {
  web_raster::choose();
  return run_with([] { return context::build(context::webAssets()); });
}

}  // namespace tavrin::shell
