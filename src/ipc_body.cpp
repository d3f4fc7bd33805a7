/*
 * Forwards to webview::bodyBytes and hands its optional result back unchanged.
 */
#include "ipc_body.h"

namespace tavrin::shell::ipc_body {

std::optional<webview::Bytes> bytes(const webview::InvokeBody& body) { return webview::bodyBytes(body); }

}  // namespace tavrin::shell::ipc_body
