#include "webview/Https.h"

#include <curl/curl.h>

#include <memory>

#include "url/Url.h"

namespace tavrin::webview {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kMaxRedirects = 10;

constexpr std::string_view kNotHttps = "only https addresses can be fetched: ";
constexpr std::string_view kNoClient = "the HTTPS client could not start";
constexpr std::string_view kStatus = "the server answered ";
constexpr std::string_view kStopped = "the transfer was stopped";
constexpr std::string_view kTooLarge = "the answer is larger than ";

bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpsStart* onStart = nullptr;
  const HttpsChunk* onChunk = nullptr;
  bool started = false;
  long status = 0;
  std::optional<std::string> stop;  // why a callback ended the transfer
};

size_t writeBody(char* data, size_t, size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->started) {
    transfer->started = true;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->status);
    if (transfer->status < 200 || transfer->status > 299) {
      transfer->stop = std::string(kStatus) + std::to_string(transfer->status);
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> announced;
    if (length >= 0) announced = static_cast<uint64_t>(length);
    if (!(*transfer->onStart)(announced)) {
      transfer->stop = std::string(kStopped);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (size == 0) return 0;
  if (!(*transfer->onChunk)(std::string_view(data, size))) {
    if (!transfer->stop) transfer->stop = std::string(kStopped);
    return CURL_WRITEFUNC_ERROR;
  }
  return size;
}

}  // namespace

bool isHttpsUrl(std::string_view text) {
  auto parsed = url::Url::parse(text);
  return parsed && parsed->scheme() == "https" && parsed->host() && !parsed->host()->empty();
}

HttpsClient::HttpsClient(HttpsOptions options) : options_(std::move(options)) {}

std::variant<HttpsResponse, std::string> HttpsClient::get(const std::string& address, const HttpsStart& onStart,
                                                          const HttpsChunk& onChunk) const {
  if (!isHttpsUrl(address)) return std::string(kNotHttps) + address;
  if (!curlReady()) return std::string(kNoClient);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::string(kNoClient);

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.onStart = &onStart;
  transfer.onChunk = &onChunk;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.readTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(c);
  if (transfer.stop) return *transfer.stop + " for " + address;
  if (code != CURLE_OK) {
    std::string reason = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
    return "could not fetch " + address + ": " + reason;
  }
  HttpsResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // An empty body never reaches the write callback.
  if (!transfer.started) {
    if (response.status < 200 || response.status > 299)
      return std::string(kStatus) + std::to_string(response.status) + " for " + address;
    if (!onStart(0)) return std::string(kStopped) + " for " + address;
  }
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : address;
  return response;
}

std::optional<std::string> HttpsClient::getText(const std::string& address, uint64_t limit, std::string& body) const {
  body.clear();
  bool tooLarge = false;
  auto result = get(
      address, [](std::optional<uint64_t>) { return true; },
      [&](std::string_view bytes) {
        if (body.size() + bytes.size() > limit) {
          tooLarge = true;
          return false;
        }
        body.append(bytes);
        return true;
      });
  if (tooLarge) return std::string(kTooLarge) + std::to_string(limit) + " bytes: " + address;
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return std::nullopt;
}

}  // namespace tavrin::webview
