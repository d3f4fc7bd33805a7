// Which URLs are the application's own pages. Navigation and the command check share this rule, so a
// frame or worker that our page made may call what the page itself may call.
#pragma once

#include <string>
#include <string_view>

#include "url/Url.h"

namespace tavrin::webview {

// Our scheme, the host "localhost" and no port.
bool isAppOrigin(const ::tavrin::url::Url& url);

// Our origin; a blob: URL whose inner URL is our origin; about:blank and about:srcdoc (documents
// that take the origin of the page that made them).
bool isAppUrl(const ::tavrin::url::Url& url);
// False when the text is not a URL.
bool isAppUrl(std::string_view text);

// Whether a command request comes from our own pages: the web view shows one of them, the request
// names no other origin (an absent Origin header is a same-origin request), its referring document,
// when named, is one of ours, and its body type is JSON or bytes. A no-cors request, which WebKit sends
// from an opaque origin (a sandboxed frame) with neither Origin nor a telling Referer, cannot carry
// those types; a cross-origin request that does carry them needs a preflight our scheme never passes.
bool isOwnCall(std::string_view shownPage, const std::string* origin, const std::string* referer,
               const std::string* contentType);

}  // namespace tavrin::webview
