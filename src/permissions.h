// The web view's permission requests: microphone, camera and screen capture are granted to the web UI's
// own pages; every other request is left to the web view's default handling.
#pragma once

#include <optional>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace tavrin::shell::permissions {

enum class Kind { Microphone, Camera, DisplayCapture, Geolocation, Notifications, PointerLock, Other };
enum class Decision { Grant, Deny, Default };

// `currentUri`: the web view's current address, nothing when it cannot be read.
Decision on_permission_request(std::optional<std::string_view> currentUri, Kind kind);

// Installs the rule on a web view. Main thread only.
void attach(WebKitWebView* view);

}  // namespace tavrin::shell::permissions
