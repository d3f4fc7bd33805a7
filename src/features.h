// Feature registration: every feature adds itself to the application builder, in one fixed order.
#pragma once

#include <array>
#include <string_view>

#include "webview/App.h"

namespace tavrin::shell::features {

struct Feature {
  std::string_view name;
  webview::Builder (*step)(webview::Builder builder);
};

const std::array<Feature, 20>& table();

webview::Builder register_all(webview::Builder builder);

}  // namespace tavrin::shell::features

namespace tavrin::shell::menu {
// No application menu on Linux: the builder passes unchanged.
webview::Builder register_(webview::Builder builder);
}  // namespace tavrin::shell::menu
