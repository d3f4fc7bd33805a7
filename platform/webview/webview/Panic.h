// Fatal errors: one process-wide chain of hooks, then exit code 101.
#pragma once

#include <functional>
#include <string_view>

namespace tavrin::webview {

using PanicHook = std::function<void(std::string_view message)>;

// Installs a hook and returns the one it replaced, so that the new hook can call it. Main thread only.
PanicHook setPanicHook(PanicHook hook);

// Runs the active hook (by default: the message on standard error) and ends the process with code 101.
[[noreturn]] void panic(std::string_view message);

}  // namespace tavrin::webview
