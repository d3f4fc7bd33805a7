// NDI receive in the application: the plug-in "ndi-receive" that makes and manages the `Ndi` state, its close
// on page load, switch-off and exit, and the web UI's four commands.
#pragma once

#include "ndi/ndi.h"
#include "webview/App.h"
#include "webview/Invoke.h"

namespace tavrin::shell::ndi {

inline constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";

webview::Builder register_(webview::Builder builder);
// Nothing when the state is not managed. Any thread but a receive thread.
void close_all(webview::App& app);

// Whether TAVRIN_DESKTOP_SELF_TEST_NDI asks for NDI to be required.
bool self_test_required();

void ndi_status(webview::Invoke& call);
void ndi_sources(webview::Invoke& call);
void ndi_configure(webview::Invoke& call);
void ndi_self_test(webview::Invoke& call);

}  // namespace tavrin::shell::ndi
