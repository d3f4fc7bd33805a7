/*
 * Compares parsed URLs by scheme, host and port, and isOwnCall builds on that to settle a command
 * request from the shown page, Origin, Referer and body type in turn, the first failure refusing
 * it.
 */
#include "webview/AppUrl.h"

#include "webview/App.h"

#include <cctype>
#include <string>

namespace tavrin::webview {

namespace {
constexpr std::string_view kAppHost = "localhost";

// The media type without parameters, in lower case.
std::string essence(std::string_view type) {
  // Without a semicolon, find gives npos and the whole text stays; "Application/JSON ;
  // charset=utf-8" ends as "application/json".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string out(type);
  // The unsigned char cast matters, as tolower is undefined for negative values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isCommandBodyType(std::string_view type) {
  std::string plain = essence(type);
  return plain == "application/json" || plain == "application/octet-stream";
}
}  // namespace

bool isAppOrigin(const ::tavrin::url::Url& url) { return url.scheme() == kAppScheme && url.host() == kAppHost && !url.port(); }

bool isAppUrl(const ::tavrin::url::Url& url) {
  if (url.scheme() == "blob") {
    auto inner = ::tavrin::url::Url::parse(url.path());
    return inner && isAppOrigin(*inner);
  }
  if (url.scheme() == "about") return url.path() == "blank" || url.path() == "srcdoc";
  return isAppOrigin(url);
}

bool isAppUrl(std::string_view text) {
  auto parsed = ::tavrin::url::Url::parse(text);
  return parsed && isAppUrl(*parsed);
}

bool isOwnCall(std::string_view shownPage, const std::string* origin, const std::string* referer,
               const std::string* contentType) {
  auto shown = ::tavrin::url::Url::parse(shownPage);
  // Stricter than the Referer test below: a shown about:blank is refused.
  if (!shown || !isAppOrigin(*shown)) return false;
  if (origin != nullptr && *origin != kAppOrigin) return false;
  if (referer != nullptr && !isAppUrl(*referer)) return false;
  return contentType != nullptr && isCommandBodyType(*contentType);
}

}  // namespace tavrin::webview
