// The application's configuration: identity, package information, window, security, build and plugin
// settings. Every value is a constant of the build.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "webview/Config.h"

namespace tavrin::context {

inline constexpr std::string_view kProductName = "Tavrin";
inline constexpr std::string_view kVersion = "1.0.1-nightly.202611270347";
// Settings supplied for this build: the reverse-domain identifier, the download host and the
// updater's public key (base64 of a signature public key file).
inline constexpr std::string_view kIdentifier = "app.tavrin.desktop";
inline constexpr std::string_view kDownloadHost = "https://download.tavrin.app";
inline constexpr std::string_view kUpdaterPath = "/desktop/nightly/linux/latest.json";
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUExQzBERTVGMDBEQkExMQpSV1JhSEEzbDhBMjZFWFdPakdlK0dQMWVs"
    "ajMvSEEwVW8xbGk5SUh4TXVlWkdQbmhwbWs4Z0xxaQo=";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kContentSecurityPolicy = "frame-ancestors 'none'; form-action 'self'";
inline constexpr std::string_view kAssetProtocolScope = "$APPCACHE/player-exports/*";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::string_view kDevUrl = "http://localhost:3000/";

inline constexpr uint32_t kIconSize = 32;

// The default window icon: 32 x 32 RGBA pixels.
const std::array<uint8_t, kIconSize * kIconSize * 4>& windowIcon();

webview::AppConfig appConfig();
webview::PackageInfo packageInfo();

// Throws std::invalid_argument when the text is not an absolute http(s) URL with a host.
void checkHttpUrl(std::string_view url);

}  // namespace tavrin::context
