/*
 * Fetches an https address with a libcurl loaded at run time and streams the body to the caller's
 * callbacks. HttpsClient::get blocks on one easy handle per call, while writeBody checks the
 * status on the first bytes, calls onStart once and then hands each piece to onChunk. Both share a
 * Transfer on get's stack, where a callback leaves its reason for stopping. getText builds on get
 * to collect a body up to a size limit. Failures come back as text.
 */
#include "webview/Https.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>

#include "url/Url.h"

namespace tavrin::webview {

namespace {

// These are long because easy_setopt is variadic and reads its numeric options as long.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kMaxRedirects = 10;

constexpr std::string_view kNotHttps = "only https addresses can be fetched: ";
constexpr std::string_view kNoClient = "the HTTPS client could not start";
constexpr std::string_view kStatus = "the server answered ";
constexpr std::string_view kStopped = "the transfer was stopped";
constexpr std::string_view kTooLarge = "the answer is larger than ";

// libcurl, loaded when the first transfer starts: with OpenSSL, Kerberos, LDAP and SSH behind it, it would
// cost every launch its loading and binding, for an update check that may never run.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// decltype takes the function types from the header without calling the functions, so the program
// needs no link to the library; loadCurl fills the slots.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  std::string error;  // why it cannot be used; empty when it can
};

Curl loadCurl() {
  Curl curl;
  // RTLD_NOW resolves the library's symbols here, so an unusable one fails at load and not in the
  // middle of a transfer. It is not closed again, because the slots point into it.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    curl.error = error != nullptr ? error : kCurlLibrary;
    return curl;
  }
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
    // Only the first absent name is kept as the error, and any error keeps global_init from being
    // called.
    if (slot == nullptr && curl.error.empty()) curl.error = std::string(kCurlLibrary) + " has no " + name;
  };
  bind(curl.global_init, "curl_global_init");
  bind(curl.easy_init, "curl_easy_init");
  bind(curl.easy_cleanup, "curl_easy_cleanup");
  bind(curl.easy_setopt, "curl_easy_setopt");
  bind(curl.easy_getinfo, "curl_easy_getinfo");
  bind(curl.easy_perform, "curl_easy_perform");
  bind(curl.easy_strerror, "curl_easy_strerror");
  if (curl.error.empty() && curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) curl.error = "curl_global_init failed";
  return curl;
}

const Curl& curlLibrary() {
  // Initialized once even when several threads arrive together. A failed load is kept as well, so
  // later calls report the same error without trying again.
  static const Curl loaded = loadCurl();
  return loaded;
}

// The pointers borrow from get's frame and are valid only while its perform call runs.
struct Transfer {
  const Curl* lib = nullptr;
  CURL* curl = nullptr;
  const HttpsStart* onStart = nullptr;
  const HttpsChunk* onChunk = nullptr;
  bool started = false;
  long status = 0;
  std::optional<std::string> stop;  // why a callback ended the transfer
};

// libcurl passes 1 as the second argument, so the third is the byte count. Any return value other
// than that count ends the transfer.
size_t writeBody(char* data, size_t, size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->started) {
    transfer->started = true;
    transfer->lib->easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->status);
    // A 404 with a body stops here with "the server answered 404", before onStart or onChunk sees
    // anything.
    if (transfer->status < 200 || transfer->status > 299) {
      transfer->stop = std::string(kStatus) + std::to_string(transfer->status);
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    transfer->lib->easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> announced;
    // libcurl reports -1 when the length is not known; onStart then gets no value.
    if (length >= 0) announced = static_cast<uint64_t>(length);
    if (!(*transfer->onStart)(announced)) {
      transfer->stop = std::string(kStopped);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // Zero equals the size given, so libcurl takes it as success, and onChunk is not called with an
  // empty piece.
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
                                                          const HttpsChunk& onChunk,
                                                          std::chrono::milliseconds within) const {
  // Tested before curlLibrary is called, so a refused address does not load libcurl.
  if (!isHttpsUrl(address)) return std::string(kNotHttps) + address;
  const Curl& lib = curlLibrary();
  if (!lib.error.empty()) return std::string(kNoClient) + ": " + lib.error;
  // The deleter is the loaded function, and it frees the handle on every return below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return std::string(kNoClient);

  Transfer transfer;
  transfer.lib = &lib;
  transfer.curl = curl.get();
  transfer.onStart = &onStart;
  transfer.onChunk = &onChunk;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, address.c_str());
  // Both the first request and each redirect are held to https, so a redirect to plain http fails
  // instead of being followed.
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option this ends a stalled transfer: one that stays below 1 byte per
  // second for readTimeoutSeconds. A slow but steady download goes on.
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.readTimeoutSeconds);
  // Limits the whole transfer, redirects included. Zero means no limit to libcurl, and a negative
  // value is raised to zero.
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(within.count(), 0)));
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to carry the name of the requested host.
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = lib.easy_perform(c);
  // Comes before the code check, because a stop from a callback reaches libcurl only as a general
  // write error.
  if (transfer.stop) return *transfer.stop + " for " + address;
  if (code != CURLE_OK) {
    // The buffer holds the more exact message but may be empty, and then the general text for the
    // code is used.
    std::string reason = error[0] != '\0' ? std::string(error) : std::string(lib.easy_strerror(code));
    return "could not fetch " + address + ": " + reason;
  }
  HttpsResponse response;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // An empty body never reaches the write callback.
  if (!transfer.started) {
    // The same status test as in writeBody, so an empty 404 fails too, while an empty 204 still
    // gets its one onStart call, with length 0.
    if (response.status < 200 || response.status > 299)
      return std::string(kStatus) + std::to_string(response.status) + " for " + address;
    if (!onStart(0)) return std::string(kStopped) + " for " + address;
  }
  // The address after redirects. The text belongs to the handle, so it must be copied before the
  // handle is freed.
  char* effective = nullptr;
  lib.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : address;
  return response;
}

std::optional<std::string> HttpsClient::getText(const std::string& address, uint64_t limit, std::string& body,
                                                std::chrono::milliseconds within) const {
  // Cleared even when the fetch then fails; after a failure the body may hold the part that had
  // arrived.
  body.clear();
  bool tooLarge = false;
  auto result = get(
      address, [](std::optional<uint64_t>) { return true; },
      [&](std::string_view bytes) {
        // Tested before appending, so the body never grows past the limit. With a limit of 10 and
        // 8 bytes held, a piece of 3 is refused and one of 2 still fits.
        if (body.size() + bytes.size() > limit) {
          tooLarge = true;
          return false;
        }
        body.append(bytes);
        return true;
      },
      within);
  // Checked first, since get reports this case only as a stopped transfer.
  if (tooLarge) return std::string(kTooLarge) + std::to_string(limit) + " bytes: " + address;
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return std::nullopt;
}

}  // namespace tavrin::webview
