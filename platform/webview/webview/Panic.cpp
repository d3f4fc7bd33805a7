#include "webview/Panic.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>

namespace tavrin::webview {

namespace {

constexpr int kPanicExitCode = 101;
constexpr std::string_view kMainThread = "main";
constexpr std::string_view kUnnamedThread = "<unnamed>";
constexpr size_t kSystemNameBytes = 15;

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}

PanicHook& activeHook() {
  static PanicHook hook = defaultPanicReport;
  return hook;
}

thread_local std::optional<std::string> tlsThreadName;
thread_local int tlsCatchDepth = 0;
thread_local bool tlsInHooks = false;

bool onMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// The main thread's system name; a thread nobody named carries the name of the thread that made it,
// which for the shell's unnamed threads is this one.
std::string mainSystemName() {
  static const std::string name = [] {
    std::ifstream comm("/proc/self/task/" + std::to_string(getpid()) + "/comm");
    std::string line;
    std::getline(comm, line);
    return line;
  }();
  return name;
}

void writeStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::terminate_handler previousTerminate = nullptr;

// A panic that nothing caught ends the process as a panic on the main thread would.
[[noreturn]] void terminateOnPanic() {
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const Panicked&) {
    std::fflush(nullptr);
    std::_Exit(kPanicExitCode);
  } catch (...) {
  }
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

void installTerminateHandler() {
  static std::once_flag once;
  std::call_once(once, [] { previousTerminate = std::set_terminate(terminateOnPanic); });
}

}  // namespace

std::string PanicInfo::location() const {
  return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string PanicInfo::description() const { return "panicked at " + location() + ":\n" + std::string(message); }

void defaultPanicReport(const PanicInfo& info) {
  writeStandardError("thread '" + std::string(info.thread) + "' " + info.description() + "\n");
}

PanicHook setPanicHook(PanicHook hook) {
  std::lock_guard lock(hookMutex());
  PanicHook previous = std::move(activeHook());
  activeHook() = hook ? std::move(hook) : PanicHook(defaultPanicReport);
  return previous;
}

void nameThisThread(std::string_view name) {
  tlsThreadName = std::string(name);
  std::string system(name.substr(0, kSystemNameBytes));
  pthread_setname_np(pthread_self(), system.c_str());
}

std::string currentThreadName() {
  if (onMainThread()) return std::string(kMainThread);
  if (tlsThreadName) return *tlsThreadName;
  // Threads named by code that does not know this module still report the name the system holds.
  char system[kSystemNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), system, sizeof system) == 0 && system[0] != '\0' &&
      system != mainSystemName()) {
    return system;
  }
  return std::string(kUnnamedThread);
}

void panic(std::string_view message, SourceLocation where) {
  installTerminateHandler();
  std::string thread = currentThreadName();
  PanicInfo info{message, where.file_name(), where.line(), where.column(), thread};
  if (tlsInHooks) {
    // A hook that fails while reporting would otherwise loop; report plainly and stop.
    defaultPanicReport(info);
    std::fflush(nullptr);
    std::_Exit(kPanicExitCode);
  }
  PanicHook hook;
  {
    std::lock_guard lock(hookMutex());
    hook = activeHook();
  }
  tlsInHooks = true;
  try {
    hook(info);
  } catch (...) {
    defaultPanicReport(info);
  }
  tlsInHooks = false;
  if (onMainThread() && tlsCatchDepth == 0) {
    // The main thread runs inside the toolkit's C frames, which no exception may cross.
    std::fflush(nullptr);
    std::_Exit(kPanicExitCode);
  }
  throw Panicked{std::string(message)};
}

std::optional<std::string> catchPanic(const std::function<void()>& body) {
  ++tlsCatchDepth;
  try {
    body();
  } catch (const Panicked& panicked) {
    --tlsCatchDepth;
    return panicked.message;
  } catch (...) {
    --tlsCatchDepth;
    throw;
  }
  --tlsCatchDepth;
  return std::nullopt;
}

}  // namespace tavrin::webview
