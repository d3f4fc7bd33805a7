#include "webview/Panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tavrin::webview {

namespace {

constexpr int kPanicExitCode = 101;

void defaultReport(std::string_view message) {
  std::string line = "fatal error: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}

PanicHook& activeHook() {
  static PanicHook hook = defaultReport;
  return hook;
}

}  // namespace

PanicHook setPanicHook(PanicHook hook) {
  std::lock_guard lock(hookMutex());
  PanicHook previous = std::move(activeHook());
  activeHook() = hook ? std::move(hook) : PanicHook(defaultReport);
  return previous;
}

void panic(std::string_view message) {
  PanicHook hook;
  {
    std::lock_guard lock(hookMutex());
    hook = activeHook();
  }
  try {
    hook(message);
  } catch (...) {
    defaultReport(message);
  }
  std::fflush(nullptr);
  std::_Exit(kPanicExitCode);
}

}  // namespace tavrin::webview
