// What the application context hands the framework: configuration, package information, icon,
// web assets and permission tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webview/Acl.h"
#include "webview/Assets.h"
#include "webview/Json.h"

namespace tavrin::webview {

// A colour with components from 0 to 1.
struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the asset table ("index.html") or an http(s) address
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> minWidth;
  std::optional<int> minHeight;
  std::optional<int> maxWidth;
  std::optional<int> maxHeight;
  bool create = true;  // opened by the framework at start; false: the setup hook opens it
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool alwaysOnTop = false;
  bool skipTaskbar = false;
  // The window's and its web view's colour from their first frame, until the page paints; none leaves
  // GTK's and WebKit's defaults.
  std::optional<Rgba> backgroundColor;
};

struct SecurityConfig {
  std::string csp;                       // sent with every HTML page of the asset table
  bool assetProtocol = false;            // the "asset" scheme for files on disk
  std::vector<std::string> assetScope;   // its path patterns, with folder variables
};

struct AppConfig {
  std::string productName;
  std::string version;
  std::string identifier;  // names the application's folders
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  Json plugins = Json::object();  // configuration by plugin name
  std::string frontendDist;
  std::string devUrl;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crateName;
};

struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

struct Context {
  AppConfig config;
  PackageInfo package;
  Icon icon;
  std::shared_ptr<const AssetTable> assets;
  ResolvedAcl acl;
};

}  // namespace tavrin::webview
