/*
 * Fills the framework's configuration structures from the constants in Config.h, draws the window
 * icon at compile time and checks URLs. The functions share no mutable state and can be called in
 * any order. appConfig() does not check its values; build() in Context.cpp does that afterwards
 * for the version and the development URL.
 */
#include "context/Config.h"

#include <stdexcept>
#include <string>

namespace tavrin::context {

namespace {

using webview::Json;

constexpr std::string_view kBadUrl = "not an absolute http(s) URL: ";

constexpr std::array<uint8_t, kIconSize * kIconSize * 4> makeIcon() {
  std::array<uint8_t, kIconSize * kIconSize * 4> pixels{};
  for (uint32_t y = 0; y < kIconSize; ++y) {
    for (uint32_t x = 0; x < kIconSize; ++x) {
      // A rounded square in a blue-to-violet gradient with a light bar across it.
      int dx = x < 4 ? 4 - static_cast<int>(x) : x > 27 ? static_cast<int>(x) - 27 : 0;
      int dy = y < 4 ? 4 - static_cast<int>(y) : y > 27 ? static_cast<int>(y) - 27 : 0;
      // dx and dy are distances into a corner zone and are 0 elsewhere, so only corners are cut,
      // at radius 4. Pixel (1,1) has 3 and 3, sum 18, and is transparent; (2,1) has 2 and 3, sum
      // 13, and is opaque.
      bool inside = dx * dx + dy * dy <= 16;
      bool bar = y >= 14 && y <= 17 && x >= 8 && x <= 23;
      size_t i = (y * kIconSize + x) * 4;
      // The gradients stay within a byte: red ends at 60 + 31 * 4 = 184 and blue at 200 - 31 * 2 =
      // 138. A larger kIconSize would need new factors.
      pixels[i + 0] = static_cast<uint8_t>(bar ? 240 : 60 + x * 4);
      pixels[i + 1] = static_cast<uint8_t>(bar ? 240 : 70);
      pixels[i + 2] = static_cast<uint8_t>(bar ? 250 : 200 - y * 2);
      pixels[i + 3] = inside ? 255 : 0;
    }
  }
  return pixels;
}

// Static storage lets windowIcon() hand out a reference, and the context a span, that stay valid
// for the whole run.
constexpr auto kIcon = makeIcon();

}  // namespace

const std::array<uint8_t, kIconSize * kIconSize * 4>& windowIcon() { return kIcon; }

void checkHttpUrl(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://") {
    rest = url.substr(7);
  } else if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
  } else {
    throw std::invalid_argument(std::string(kBadUrl) + std::string(url));
  }
  // The host ends at the first path, query or fragment sign, or at the end of the text;
  // "localhost:3000/" gives "localhost:3000", port included.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find_first_of(" \t\\") != std::string_view::npos) {
    throw std::invalid_argument(std::string(kBadUrl) + std::string(url));
  }
}

webview::AppConfig appConfig() {
  webview::AppConfig config;
  config.productName = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);

  webview::WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.create = false;  // the setup hook opens it
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  // The web UI's own background (#15171c), so that the window never shows another colour before it paints.
  main.backgroundColor = webview::Rgba{0x15 / 255.0, 0x17 / 255.0, 0x1c / 255.0, 1};
  main.minWidth = 480;
  main.minHeight = 360;
  main.center = true;
  main.resizable = true;
  main.decorations = true;
  main.visible = true;
  main.focus = true;
  config.windows.push_back(main);

  config.security.csp = std::string(kContentSecurityPolicy);
  config.security.assetProtocol = true;
  config.security.assetScope = {std::string(kAssetProtocolScope)};

  config.frontendDist = std::string(kFrontendDist);
  config.devUrl = std::string(kDevUrl);

  config.plugins = Json::object();
  config.plugins["deep-link"] = {{"desktop", {{"schemes", Json::array({"tavrin"})}}}};
  config.plugins["fs"] = {{"requireLiteralLeadingDot", false}};
  config.plugins["updater"] = {
      {"endpoints", Json::array({std::string(kDownloadHost) + std::string(kUpdaterPath)})},
      {"pubkey", std::string(kUpdaterPublicKey)},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };
  return config;
}

webview::PackageInfo packageInfo() {
  return webview::PackageInfo{std::string(kProductName), std::string(kVersion), "", "Tavrin for the desktop",
                              "tavrin-desktop"};
}

}  // namespace tavrin::context
