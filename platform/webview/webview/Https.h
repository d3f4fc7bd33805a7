// The one HTTPS client of the shell, on libcurl: https only (redirects included, at most 10), the
// system's certificate store, a 30 s connect timeout, a 60 s read timeout (under 1 byte/s for 60 s),
// an overall limit where the caller gives one, and no user agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::webview {

struct HttpsOptions {
  // A CA bundle used in place of the system's store; empty for the system's. Not reachable by commands.
  std::string caFile;
  // The longest wait for more of an answer before the transfer fails. Not reachable by commands.
  long readTimeoutSeconds = 60;
};

struct HttpsResponse {
  long status = 0;
  std::string url;  // after redirects
};

// Called once the answer's body starts, with its announced length if any; false stops the transfer.
using HttpsStart = std::function<bool(std::optional<uint64_t> contentLength)>;
// Called with each piece of the body in order; false stops the transfer.
using HttpsChunk = std::function<bool(std::string_view bytes)>;

class HttpsClient {
 public:
  explicit HttpsClient(HttpsOptions options = {});

  // Fetches the address with GET and streams a 2xx answer's body. A refused address, a failed
  // transfer, an answer outside 2xx or a stop asked by a callback give the error text. Any thread;
  // each call has its own connection.
  // A transfer still going after `within` (zero: no limit) fails.
  std::variant<HttpsResponse, std::string> get(const std::string& url, const HttpsStart& onStart,
                                               const HttpsChunk& onChunk,
                                               std::chrono::milliseconds within = std::chrono::milliseconds(0)) const;

  // The whole body of a 2xx answer into `body`, refused past `limit` bytes; the error text or nothing.
  std::optional<std::string> getText(const std::string& url, uint64_t limit, std::string& body,
                                     std::chrono::milliseconds within = std::chrono::milliseconds(0)) const;

  const HttpsOptions& options() const { return options_; }

 private:
  HttpsOptions options_;
};

// Whether the text is an address that the client may fetch ("https://" with a host).
bool isHttpsUrl(std::string_view url);

}  // namespace tavrin::webview
