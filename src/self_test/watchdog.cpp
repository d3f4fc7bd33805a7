/*
 * Bounds a self-test run in time and logs how it went wrong: a detached thread sleeps for the
 * given duration, then logs and exits, while a panic hook logs panics. A report that arrives first
 * ends the process through exit_process, and the sleeping thread with it.
 */
#include "self_test/watchdog.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "player/text.h"
#include "self_test/log.h"
#include "self_test/request.h"
#include "webview/Panic.h"

namespace tavrin::shell::self_test {

namespace {

constexpr std::string_view kLaunched = "self-test: launched ";
constexpr std::string_view kPanicked = "the self-test panicked: ";
constexpr std::string_view kNoReport = "the self-test sent no report within ";
constexpr std::string_view kSpawnFailed = "failed to spawn thread: ";

struct WatchdogJob {
  std::chrono::seconds duration;
};

void* watch(void* data) {
  std::unique_ptr<WatchdogJob> job(static_cast<WatchdogJob*>(data));
  std::this_thread::sleep_for(job->duration);
  log(std::string(kNoReport) + std::to_string(job->duration.count()) + "s");
  exit_process(kWatchdogExitCode);
}

}  // namespace

void log_panics() {
  // The hook needs the previous one before setPanicHook has returned it, so both sides share this
  // box, filled by the assignment.
  auto previous = std::make_shared<webview::PanicHook>();
  *previous = webview::setPanicHook([previous](const webview::PanicInfo& info) {
    log(std::string(kPanicked) + info.description());
    (*previous)(info);
  });
}

void start_watchdog(std::chrono::seconds duration) {
  auto* job = new WatchdogJob{duration};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // On success watch owns and frees the job; on failure it never runs, so the job is deleted
  // below.
  int rc = pthread_create(&thread, &attr, watch, job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    webview::panic(std::string(kSpawnFailed) + player::text::os_error(rc));
  }
}

void start_watchdog_if_requested(std::chrono::seconds duration) {
  if (!request()) return;
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  log(std::string(kLaunched) + (error ? error.message() : executable.string()));
  // The hook goes in first, so that a failure to start the thread is logged too.
  log_panics();
  start_watchdog(duration);
}

void exit_process(int code) {
  // _Exit need not flush stdio buffers, and it skips destructors and atexit handlers.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tavrin::shell::self_test
