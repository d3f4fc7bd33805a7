// NDI send in the application: the plug-in "ndi-send" that makes and manages the `NdiSend` state, subscribes it
// to the audio bridge and adds the publish target "ndi"; its close on page load, switch-off and exit; the
// self-test command.
#pragma once

#include "ndi_send/send.h"
#include "webview/App.h"
#include "webview/Invoke.h"

namespace tavrin::shell::ndi_send {

webview::Builder register_(webview::Builder builder);
// Nothing when the state is not managed. Any thread but a sender thread.
void close_all(webview::App& app);

void ndi_send_self_test(webview::Invoke& call);

}  // namespace tavrin::shell::ndi_send
