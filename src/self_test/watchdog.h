// The self-test's start-up: the launch line, the fatal-error log and the watchdog.
#pragma once

#include <chrono>

namespace tavrin::shell::self_test {

inline constexpr std::chrono::seconds kWatchdogDuration{120};
inline constexpr int kWatchdogExitCode = 2;

// With a request: logs the launch, installs the fatal-error log and starts the watchdog for `duration`.
// Without one it returns at once. Main thread, before the crash-report hook is installed.
void start_watchdog_if_requested(std::chrono::seconds duration = kWatchdogDuration);

// Installs a fatal-error hook that logs "the self-test panicked: " and the error's description, then
// calls the hook it replaced.
void log_panics();

// Starts the detached thread that ends the process with code 2 once `duration` passed.
void start_watchdog(std::chrono::seconds duration);

// Ends the process with the code; output already written is flushed first.
[[noreturn]] void exit_process(int code);

}  // namespace tavrin::shell::self_test
