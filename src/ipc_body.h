// The bytes of a raw-body command: a raw body as it came, or a JSON array of byte values.
#pragma once

#include <optional>

#include "webview/Body.h"

namespace tavrin::shell::ipc_body {

// Nothing when the body is neither; the caller refuses with its own message.
std::optional<webview::Bytes> bytes(const webview::InvokeBody& body);

}  // namespace tavrin::shell::ipc_body
