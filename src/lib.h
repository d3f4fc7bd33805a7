// Start-up and shutdown of the desktop shell.
#pragma once

#include <functional>
#include <span>

#include "page_load.h"
#include "webview/App.h"

namespace tavrin::shell {

// Starts the desktop shell and runs its main loop on the calling thread; returns the exit code.
int run(int argc, char** argv);

// Builds the application context; throws on failure.
using ContextFactory = std::function<webview::Context()>;

// `run` with the context built by the given factory.
int run_with(const ContextFactory& makeContext);

// Start-up steps 5 and 6: the features in order, the dispatcher and the setup hook.
webview::Builder assemble(webview::Builder builder);

std::span<const ShutdownStep> exit_steps();

// The run-event callback: the exit sequence on "exit".
void on_run_event(webview::App& app, webview::RunEvent event);

}  // namespace tavrin::shell
