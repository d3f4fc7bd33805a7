#include "webview/AppUrl.h"

#include "webview/App.h"

namespace tavrin::webview {

namespace {
constexpr std::string_view kAppHost = "localhost";
}  // namespace

bool isAppOrigin(const url::Url& url) { return url.scheme() == kAppScheme && url.host() == kAppHost && !url.port(); }

bool isAppUrl(const url::Url& url) {
  if (url.scheme() == "blob") {
    auto inner = url::Url::parse(url.path());
    return inner && isAppOrigin(*inner);
  }
  if (url.scheme() == "about") return url.path() == "blank" || url.path() == "srcdoc";
  return isAppOrigin(url);
}

bool isAppUrl(std::string_view text) {
  auto parsed = url::Url::parse(text);
  return parsed && isAppUrl(*parsed);
}

bool isOwnCall(std::string_view shownPage, const std::string* origin, const std::string* referer) {
  auto shown = url::Url::parse(shownPage);
  if (!shown || !isAppOrigin(*shown)) return false;
  if (origin != nullptr && *origin != kAppOrigin) return false;
  return referer == nullptr || isAppUrl(*referer);
}

}  // namespace tavrin::webview
