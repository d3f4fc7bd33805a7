// Fatal errors: one process-wide chain of hooks, then the raising thread unwinds. On the main thread,
// and wherever nothing catches the unwinding, the process ends with code 101.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace tavrin::webview {

// Where a panic was raised. clang 14 (the fuzz build's compiler) cannot build libstdc++'s
// source_location, so there the compiler's builtins give the same three facts.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

  const char* file_;
  unsigned line_;
  unsigned column_;
};
#endif

// What every hook is told about one fatal error. The views live as long as the hook call.
struct PanicInfo {
  std::string_view message;
  std::string_view file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string_view thread;  // "main", the name the thread was given, or "<unnamed>"

  // "file:line:column"
  std::string location() const;
  // "panicked at file:line:column:\nmessage"
  std::string description() const;
};

using PanicHook = std::function<void(const PanicInfo& info)>;

// Installs a hook and returns the one it replaced, so that the new hook can call it. Any thread; hooks
// may run on several threads at once.
PanicHook setPanicHook(PanicHook hook);

// The hook in place before any other: "thread '<name>' panicked at <location>:" and the message on
// standard error.
void defaultPanicReport(const PanicInfo& info);

// Carries a fatal error up the raising thread once the hooks ran. Not a std::exception, so that the
// handlers of ordinary failures let it pass.
struct Panicked {
  std::string message;
};

// Runs the hook chain, then unwinds the calling thread with Panicked. On the main thread outside
// `catchPanic`, and where nothing catches it, the process ends with code 101 instead.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

// Runs `body`; a panic inside it (hooks included) ends here. Returns the panic's message, or nothing
// when `body` returned. Any thread, the main one included.
std::optional<std::string> catchPanic(const std::function<void()>& body);

// Names the calling thread for fatal-error reports and for the system (its first 15 bytes).
void nameThisThread(std::string_view name);

// The calling thread's name as the hooks receive it.
std::string currentThreadName();

}  // namespace tavrin::webview
