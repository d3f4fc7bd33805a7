/*
 * Runs a GTK application whose windows show WebKit pages, and connects those pages to native
 * commands. The builder's parts move into the app, which serves assets and takes command calls
 * over one custom scheme. A call is checked against the access rules on the main thread, has its
 * body read on the body reader's thread, then returns to the main thread to be routed to a plugin
 * or the handler. Events go the other way as scripts, or paced so that a slow page is not flooded.
 * Other threads reach windows only through tasks queued for the main thread.
 */
#include "webview/App.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "input_limits.h"
#include "url/Percent.h"
#include "webview/AppUrl.h"
#include "webview/BodyReader.h"
#include "webview/FsAccess.h"
#include "GlibOwned.h"
#include "webview/Panic.h"
#include "webview/StrictJson.h"

namespace tavrin::webview {

namespace {

constexpr unsigned kAsyncThreads = 4;
constexpr unsigned kBlockingThreads = 8;
constexpr std::string_view kPluginPrefix = "plugin:";

constexpr std::string_view kNoDisplay = "no display could be opened for the application's windows";
constexpr std::string_view kNoSuchWindow = "no window has the label ";
constexpr std::string_view kDuplicateWindow = "a window with this label already exists: ";
constexpr std::string_view kSetupFailed = "Failed to setup app: ";
constexpr std::string_view kSetupThrewUnknown = "the setup hook threw something that is not an exception";
constexpr std::string_view kBodyUnreadable = "the command's body could not be read";
constexpr std::string_view kBodyNotJson = "the command's arguments are not valid JSON";
constexpr std::string_view kBadCommandName = "the command name is not valid";
constexpr std::string_view kMethodNotAllowed = "commands are sent with POST";
constexpr std::string_view kAssetMissing = "no such asset";
constexpr std::string_view kAssetMethod = "assets are read with GET";
constexpr std::string_view kLoopEnded = "the application's event loop has ended";
constexpr std::string_view kNoWebview = "there is no web view to run the job with";
constexpr std::string_view kNotRealized = "the window is not realized: ";

std::string joinPath(const char* base, std::string_view leaf) { return std::string(base) + "/" + std::string(leaf); }

std::string lowerCase(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Decodes a percent-encoded command name; nothing when an escape is malformed or decodes to a control byte.
std::optional<std::string> decodeCommandName(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      const int escaped = ::tavrin::url::percentEscapeValue(encoded, i);
      if (escaped < 0) return std::nullopt;
      c = static_cast<char>(escaped);
      // Skips the two hex digits, and the loop's own step passes the percent sign. `a%20b` gives
      // `a b`, since 0x20 is just let through by the test below, while `%0A` is refused.
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct Header {
  const char* name;
  std::string value;
};

// The bytes of a body, taken over without a copy.
template <typename Container>
GBytes* bytesOf(Container body) {
  // The container moves to the heap so that its buffer stays put while the GBytes points into it,
  // and it is deleted with the last reference to the bytes. Its address must be read after the
  // move, because a short std::string keeps its characters inside the object.
  auto* holder = new Container(std::move(body));
  return g_bytes_new_with_free_func(holder->data(), holder->size(),
                                    [](gpointer data) { delete static_cast<Container*>(data); }, holder);
}

// Finishes the request with a stream of `length` bytes, which WebKit reads off the main thread.
void respondStream(WebKitURISchemeRequest* request, unsigned status, std::string_view contentType,
                   glib::Object<GInputStream> stream, gint64 length, const std::vector<Header>& headers = {}) {
  glib::Object<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  std::string type(contentType);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The headers replace what the content type setter stored, so the type goes in with them.
  SoupMessageHeaders* soupHeaders = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soupHeaders, "Content-Type", type.c_str());
  soup_message_headers_append(soupHeaders, "X-Content-Type-Options", "nosniff");
  for (const auto& header : headers) soup_message_headers_append(soupHeaders, header.name, header.value.c_str());
  // The response takes over the header set, so it is not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), soupHeaders);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

template <typename Container>
void respond(WebKitURISchemeRequest* request, unsigned status, std::string_view contentType, Container body,
             const std::vector<Header>& headers = {}) {
  GBytes* bytes = bytesOf(std::move(body));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so the bytes live until WebKit is done reading.
  g_bytes_unref(bytes);
  respondStream(request, status, contentType, std::move(stream), length, headers);
}

void respondText(WebKitURISchemeRequest* request, unsigned status, std::string_view text) {
  respond(request, status, "text/plain; charset=utf-8", Bytes(text.begin(), text.end()));
}

// Reads a request body up to the limit; nothing on a read failure, and a flag when it is too large.
// The body reader's thread.
std::optional<Bytes> readBody(GInputStream* stream, bool& tooLarge) {
  tooLarge = false;
  Bytes body;
  // No stream means an empty body, not a failure.
  if (stream == nullptr) return body;
  // A body of known length is read into one buffer of that length, not into one that doubles.
  if (G_IS_SEEKABLE(stream) && g_seekable_can_seek(G_SEEKABLE(stream))) {
    const goffset start = g_seekable_tell(G_SEEKABLE(stream));
    // The length is found by seeking to the end and back to where the stream stood, so an
    // oversized body is refused before any of it is read.
    if (g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_END, nullptr, nullptr)) {
      const goffset end = g_seekable_tell(G_SEEKABLE(stream));
      g_seekable_seek(G_SEEKABLE(stream), start, G_SEEK_SET, nullptr, nullptr);
      if (end - start > static_cast<goffset>(limits::kMaxBodyBytes)) {
        tooLarge = true;
        return std::nullopt;
      }
      if (end > start) body.reserve(static_cast<size_t>(end - start));
    }
  }
  std::array<uint8_t, 64 * 1024> chunk{};
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested for each chunk as well, because a stream that cannot seek gives no length beforehand.
    // The sum is tested before the insert, so the buffer never holds more than the limit.
    if (body.size() + static_cast<size_t>(n) > limits::kMaxBodyBytes) {
      tooLarge = true;
      return std::nullopt;
    }
    body.insert(body.end(), chunk.data(), chunk.data() + n);
  }
  return body;
}

// A body this large, or a call that held one, is freed on the body reader's thread, not the main one.
constexpr size_t kLargeBody = 1u << 20;

// What a call is once its body is read: the call, or the refusal its reply gets.
std::variant<Invoke, std::string_view> readCall(App& app, std::string name, std::map<std::string, std::string> headers,
                                                std::shared_ptr<WebviewLink> link, Reply& reply, GInputStream* stream,
                                                bool rawBody, size_t& bodyBytes) {
  bool tooLarge = false;
  auto raw = readBody(stream, tooLarge);
  if (!raw) return tooLarge ? limits::kBodyTooLarge : kBodyUnreadable;
  // Reported through the parameter because the raw bytes are moved or parsed away below; the
  // caller uses the size to decide on which thread the call is freed.
  bodyBytes = raw->size();
  InvokeBody body;
  RepeatedKeys repeatedKeys;
  if (rawBody) {
    body = std::move(*raw);
  } else if (raw->empty()) {
    // An empty body is a call without arguments, which would otherwise be refused as invalid JSON.
    body = Json::object();
  } else {
    JsonReading how{JsonReading::Repeats::Remember};
    how.maxValues = limits::kMaxBodyValues;
    auto read = readJson(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), how);
    if (auto* refusal = std::get_if<JsonRefusal>(&read)) {
      if (*refusal == JsonRefusal::TooDeep) return limits::kBodyTooDeep;
      if (*refusal != JsonRefusal::TooManyValues) return kBodyNotJson;
      // An array of byte values, as a raw-body command may take instead of its raw body, up to the body's cap.
      auto bytes = byteArrayText(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
      if (!bytes) return limits::kBodyTooManyValues;
      body = std::move(*bytes);
    } else {
      auto& json = std::get<ReadJson>(read);
      body = std::move(json.value);
      repeatedKeys = std::move(json.repeatedKeys);
    }
  }
  // The reply is moved only here. On each earlier return it is still the caller's, which needs it
  // to send the refusal.
  return Invoke{std::move(name), std::move(body), std::move(headers), std::move(link), &app, std::move(reply),
                std::move(repeatedKeys)};
}

}  // namespace

// The GObject side of the application: signal and scheme callbacks, and the event loop.
struct App::Glue {
  App* app = nullptr;
  GMainLoop* loop = nullptr;
  // Lets run skip the loop when exit was handled before it started: quitting a loop that is not
  // running is forgotten once it runs.
  bool exitRequested = false;

  // Given to each signal connection and freed along with it. It holds the label and not a Window
  // pointer, so a handler looks the window up afresh and finds nothing once it is gone.
  struct SignalData {
    App* app;
    std::string label;
  };

  static void freeSignalData(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

  static void onAppScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    // Command calls and assets share this scheme, so the path prefix alone tells them apart. What
    // follows the prefix is the command name, still percent-encoded.
    if (path.substr(0, kIpcPathPrefix.size()) == kIpcPathPrefix) {
      app->glue_->handleIpc(request, path.substr(kIpcPathPrefix.size()));
    } else {
      app->glue_->serveAsset(request, path);
    }
  }

  static void onAssetScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->glue_->serveFile(request);
  }

  void serveAsset(WebKitURISchemeRequest* request, std::string_view path) {
    std::string_view method = webkit_uri_scheme_request_get_http_method(request)
                                  ? webkit_uri_scheme_request_get_http_method(request)
                                  : "GET";
    if (method != "GET" && method != "HEAD") return respondText(request, 405, kAssetMethod);
    auto key = assetKeyForPath(path);
    if (auto* refusal = std::get_if<AssetRefusal>(&key)) return respondText(request, 403, refusal->reason);
    const std::string& name = std::get<std::string>(key);
    auto stream = app->context_.assets ? app->context_.assets->get(name) : std::nullopt;
    if (!stream) return respondText(request, 404, kAssetMissing);
    Bytes bytes;
    try {
      // Assets are kept Brotli-compressed. A stream that does not unpack is answered with a 500,
      // since the exception must not leave through WebKit's C callback.
      bytes = decompressBrotli(*stream);
    } catch (const std::exception& e) {
      return respondText(request, 500, e.what());
    }
    std::string_view type = contentTypeFor(name);
    std::vector<Header> headers;
    if (type == "text/html" && !app->config().security.csp.empty()) {
      headers.push_back({"Content-Security-Policy", app->config().security.csp});
    }
    std::string fullType = std::string(type);
    // Added only now because the test for HTML above compares the bare type.
    if (type.substr(0, 5) == "text/") fullType += "; charset=utf-8";
    respond(request, 200, fullType, std::move(bytes), headers);
  }

  void serveFile(WebKitURISchemeRequest* request) {
    if (!app->fileScope_) return refuseFile(request, 403, kAssetMissing);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
      return refuseFile(request, 405, kAssetMethod);
    }
    // The path is copied into the job, as the request's own string is not the worker's to rely on.
    // The scope goes along as a plain pointer: the destructor shuts the runtime down, letting
    // running jobs finish, before the app's members go.
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    // The file is looked up and opened on a blocking worker, and WebKit reads the stream it is given off
    // the main thread too: an export of any size costs the main loop nothing but the hand-over.
    app->spawnBlocking([scope = &*app->fileScope_, path = std::string(rawPath ? rawPath : ""),
                        held = glib::Object<WebKitURISchemeRequest>::borrowed(request)]() mutable {
      auto resolved = scope->resolve(path);
      std::variant<OpenedFile, AssetRefusal> opened =
          std::holds_alternative<AssetRefusal>(resolved) ? std::get<AssetRefusal>(resolved)
                                                         : openServedFile(std::get<std::string>(resolved));
      // The lambda is not mutable, so a result captured by value would be const. Through the
      // shared pointer the descriptor can still be released from it.
      runOnMainThread([held = std::move(held), opened = std::make_shared<decltype(opened)>(std::move(opened))] {
        if (auto* refusal = std::get_if<AssetRefusal>(opened.get())) {
          return refuseFile(held.get(), refusal->status, refusal->reason);
        }
        auto& file = std::get<OpenedFile>(*opened);
        // TRUE makes the stream close the descriptor. It is therefore released from its owner
        // here, so that only one of the two closes it.
        glib::Object<GInputStream> stream(g_unix_input_stream_new(file.fd.release(), TRUE));
        respondStream(held.get(), 200, contentTypeFor(file.path), std::move(stream), file.size, corsHeaders());
      });
    });
  }

  // Our pages read these cross-origin; refusals carry the header too, so the page sees their status.
  static std::vector<Header> corsHeaders() { return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}}; }

  static void refuseFile(WebKitURISchemeRequest* request, unsigned status, std::string_view reason) {
    respond(request, status, "text/plain; charset=utf-8", Bytes(reason.begin(), reason.end()), corsHeaders());
  }

  struct OpenedFile {
    std::string path;
    FsFd fd;
    gint64 size = 0;
  };

  // Opened without waiting for a writer, so that a FIFO put in the folder cannot hold the worker.
  // A blocking worker.
  static std::variant<OpenedFile, AssetRefusal> openServedFile(const std::string& path) {
    // The file is opened first and then examined through the descriptor, so its type and size are
    // those of the file that will be read, even if the path is replaced meanwhile. O_NOCTTY keeps
    // a terminal device from becoming the controlling one.
    FsFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    // Folders, devices and FIFOs get the same 404 as a file that does not exist.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return AssetRefusal{std::string(kAssetMissing), 404};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return OpenedFile{path, std::move(fd), static_cast<gint64>(info.st_size)};
  }

  // Compares view pointers. A view that belongs to none of the app's windows gives null, and
  // handleIpc then makes a link of its own for the call.
  std::shared_ptr<WebviewLink> linkFor(WebKitWebView* view) {
    for (auto& [label, window] : app->windows_) {
      if (window->webview->view == view) return window->webview;
    }
    return nullptr;
  }

  void handleIpc(WebKitURISchemeRequest* request, std::string_view encodedName) {
    // The reply may come from any thread; the request is finished on the main thread.
    g_object_ref(request);
    // The reference taken above is given back in the main-thread task, after the response is
    // finished, so this must run exactly once for each call. A return path that answered twice
    // would release the request too early, and one that never answered would keep it for good.
    Reply reply([request](ReplyKind kind, std::string json) {
      runOnMainThread([request, kind, json = std::move(json)]() mutable {
        if (kind == ReplyKind::Bytes) {
          respond(request, 200, "application/octet-stream", std::move(json));
        } else {
          respond(request, kind == ReplyKind::Ok ? 200 : 400, "application/json", std::move(json));
        }
        g_object_unref(request);
      });
    });

    auto name = decodeCommandName(encodedName);
    if (!name) return void(reply.error(kBadCommandName));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::string_view(method) != "POST") return void(reply.error(kMethodNotAllowed));

    std::map<std::string, std::string> headers;
    if (SoupMessageHeaders* soupHeaders = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, soupHeaders);
      const char* headerName = nullptr;
      const char* headerValue = nullptr;
      while (soup_message_headers_iter_next(&iter, &headerName, &headerValue)) {
        // Header names ignore case, and the lookups below use lower-case keys. A header that comes
        // twice keeps its last value.
        headers[lowerCase(headerName)] = headerValue ? headerValue : "";
      }
    }
    size_t headerBytes = 0;
    for (const auto& [key, value] : headers) headerBytes += key.size() + value.size();
    if (headerBytes > limits::kMaxHeaderBytes) return void(reply.error(limits::kHeadersTooLarge));

    // Whether the call comes from our own pages (the page, or a frame or worker it made) is decided
    // by the app-URL rule that navigation uses, with what the request says of its origin.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto link = linkFor(view);
    auto header = [&](const char* name) {
      auto found = headers.find(name);
      return found == headers.end() ? nullptr : &found->second;
    };
    const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    // A call is the app's own only if its view belongs to one of the windows, shows an address and
    // passes isOwnCall; whatever cannot be settled counts as remote.
    bool local = link != nullptr && shown != nullptr &&
                 isOwnCall(shown, header("origin"), header("referer"), header("content-type"));
    if (!link) {
      link = std::make_shared<WebviewLink>();
      link->page = 1;  // a page nobody shows: channels of such a call never deliver
    }
    Caller caller{link->label, link->label, local ? ExecutionContext::Local : ExecutionContext::Remote};
    // Checked before the body is read, so a refused call costs no reading. The caller holds views
    // into the link's label, so the link must not be moved away before this line.
    if (auto refusal = app->authority_->check(*name, caller)) return void(reply.error(*refusal));

    // The body is read and checked on the body reader's thread, in the order the calls came; the call
    // then runs here, on the main thread, in that same order.
    std::shared_ptr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request),
                                         [](GInputStream* held) { if (held != nullptr) g_object_unref(held); });
    auto type = headers.find("content-type");
    // A prefix test, so that a type with parameters behind it still counts as raw. Without the
    // header the body is read as JSON.
    const bool rawBody = type != headers.end() && type->second.rfind("application/octet-stream", 0) == 0;
    // Shared with the reading task because readCall takes the reply only when it succeeds; after a
    // refusal it is still here to answer with.
    auto pending = std::make_shared<Reply>(std::move(reply));
    app->bodies_->post([app = app, name = std::move(*name), headers = std::move(headers), link = std::move(link), pending,
                        stream, rawBody]() mutable {
      size_t bodyBytes = 0;
      auto read =
          readCall(*app, std::move(name), std::move(headers), std::move(link), *pending, stream.get(), rawBody, bodyBytes);
      stream.reset();
      if (auto* refusal = std::get_if<std::string_view>(&read)) return void(pending->error(*refusal));
      // The posted lambda is not mutable, yet route changes the call, so the call sits behind a
      // pointer.
      auto call = std::make_shared<Invoke>(std::move(std::get<Invoke>(read)));
      const bool large = bodyBytes >= kLargeBody;
      // A refusal (the loop has ended) drops the call, whose reply then answers with an error.
      (void)app->post([app, call, large] {
        app->route(*call);
        // The empty task does no work: it only owns what route left of the call, which is freed
        // when the task goes.
        if (large) app->bodies_->post([leftover = std::make_shared<Invoke>(std::move(*call))] {}, true);
      });
    });
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* signal = static_cast<SignalData*>(data);
    App* app = signal->app;
    Window* window = app->window(signal->label);
    if (window == nullptr) return;
    // A copy of the shared link, so that it outlives a hook that closes the window.
    auto link = window->webview;
    if (event == WEBKIT_LOAD_STARTED) {
      // Raised before the hooks run, so that they already see the number of the new page.
      link->page.fetch_add(1);
      for (auto& hook : app->pageLoadHooks_) hook(*app, *link, PageLoadEvent::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      for (auto& hook : app->pageLoadHooks_) hook(*app, *link, PageLoadEvent::Finished);
    }
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* signal = static_cast<SignalData*>(data);
    App* app = signal->app;
    auto found = app->windows_.find(signal->label);
    if (found == app->windows_.end()) return;
    // A page hears no unload when its window goes: the hooks close what it opened while it is still shown,
    // so that nothing it opened finds it gone in the meantime.
    const std::shared_ptr<WebviewLink> link = found->second->webview;
    for (auto& hook : app->pageLoadHooks_) hook(*app, *link, PageLoadEvent::Closed);
    // Looked up again, because a hook may itself have removed the window, which would leave the
    // first iterator dangling.
    found = app->windows_.find(signal->label);
    if (found == app->windows_.end()) return;
    // Others may still hold the link, so it is emptied before the window goes: a job queued by
    // withWebview finds no view and does nothing, and the raised number sets the closed page apart
    // from what was meant for it.
    found->second->webview->view = nullptr;
    found->second->webview->page.fetch_add(1);
    app->windows_.erase(found);
    {
      std::lock_guard lock(app->labelsMutex_);
      // labels_ repeats the window names for threads that must not touch windows_, so it has a
      // mutex of its own.
      app->labels_.erase(signal->label);
    }
    // Closing the last window ends the application. The loop is null until run has made it.
    if (app->windows_.empty() && app->glue_->loop) g_main_loop_quit(app->glue_->loop);
  }
};

Builder::Builder() : state_(std::make_shared<StateMap>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::onPageLoad(PageLoadHook hook) {
  pageLoadHooks_.push_back(std::move(hook));
  return *this;
}

Builder& Builder::invokeHandler(InvokeHandler handler) {
  invokeHandler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// GTK is started first, so a missing display throws before an app exists. The builder's plugins,
// hooks and handlers are then moved into the app, so a builder serves for one build only. Plugins
// are set up in the order they were added, once the app is fully constructed.
std::unique_ptr<App> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error(std::string(kNoDisplay));
  std::unique_ptr<App> app(new App(std::move(context), std::move(*this)));
  for (auto& plugin : app->plugins_) {
    if (!plugin.setup) continue;
    const Json& all = app->config().plugins;
    // A plugin without an entry, or a configuration whose `plugins` is not an object, gets JSON
    // null, so a setup hook must cope with that.
    auto entry = all.is_object() ? all.find(plugin.name) : all.end();
    plugin.setup(*app, entry != all.end() ? *entry : Json(nullptr));
  }
  return app;
}

// The page JSON's own bytes under a string value: the page's argument is never copied on the main thread.
struct App::PacedPayload {
  // The size is taken in the initializer, before the body moves the string away.
  explicit PacedPayload(std::string json) : bytes(json.size()) {
    auto* held = new std::string(std::move(json));
    // A GVariant string includes its terminating zero, hence the 1 added to the size; the zero is
    // the one c_str() guarantees. The holder is freed with the last reference to the bytes, which
    // may outlive this object.
    GBytes* data = g_bytes_new_with_free_func(held->c_str(), held->size() + 1,
                                              [](gpointer text) { delete static_cast<std::string*>(text); }, held);
    text = glib::Variant(g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, data, FALSE));
    g_bytes_unref(data);
  }
  glib::Variant text;
  size_t bytes;
};

// Paced events, by window label ("" for every window) and event name. Any thread, under the mutex.
struct App::Paced {
  // A slot is either idle, with nothing waiting, or busy, when new offers only queue. offerPaced
  // makes it busy, and takeWaitingPaced makes it idle again when it finds the queue empty.
  struct Slot {
    bool busy = false;                 // payloads are on their way to the page or running there
    std::deque<PacedPayload> waiting;  // the ones since, in order
    size_t waitingBytes = 0;           // of waiting
    uint64_t dropped = 0;              // payloads that left the queue unsent, in all
    uint64_t told = 0;                 // of those, what the page has been told
  };
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Slot> slots;
};

// The authority gets a copy of the access tables, because the constructor reads the global scopes
// from context_ further down; it throws if a pattern is empty. alive_ holds the app's own address:
// queued tasks keep a weak pointer to it, and do nothing once the destructor has reset it.
App::App(Context context, Builder&& builder)
    : context_(std::move(context)),
      authority_(std::make_unique<Authority>(context_.acl)),
      state_(std::move(builder.state_)),
      plugins_(std::move(builder.plugins_)),
      pageLoadHooks_(std::move(builder.pageLoadHooks_)),
      invokeHandler_(std::move(builder.invokeHandler_)),
      setup_(std::move(builder.setup_)),
      runtime_(std::make_unique<Runtime>(kAsyncThreads, kBlockingThreads)),
      glue_(std::make_unique<Glue>()),
      bodies_(std::make_unique<BodyReader>()),
      alive_(std::make_shared<App*>(this)),
      gate_(std::make_shared<MainGate>()),
      paced_(std::make_shared<Paced>()) {
  glue_->app = this;
  const std::string& id = context_.config.identifier;
  folders_.data = joinPath(g_get_user_data_dir(), id);
  folders_.localData = folders_.data;
  folders_.config = joinPath(g_get_user_config_dir(), id);
  folders_.cache = joinPath(g_get_user_cache_dir(), id);
  folders_.home = g_get_home_dir();

  BaseFolders base{folders_.data, folders_.localData, folders_.config, folders_.cache, folders_.home};
  {
    // Wildcards skip hidden names unless the file-system plugin's configuration says otherwise.
    GlobOptions glob{true};
    const Json& plugins = context_.config.plugins;
    if (plugins.is_object() && plugins.contains("fs") && plugins["fs"].is_object()) {
      const Json& fs = plugins["fs"];
      // A value that is not a boolean is passed over, and the default set above stays.
      if (auto dot = fs.find("requireLiteralLeadingDot"); dot != fs.end() && dot->is_boolean()) {
        glob.requireLiteralLeadingDot = dot->get<bool>();
      }
    }
    fsScope_ = std::make_unique<FsScope>(base, glob);
    if (auto global = context_.acl.globalScopes.find("fs"); global != context_.acl.globalScopes.end()) {
      for (const auto& entry : global->second.allow) {
        if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) fsScope_->allowPattern(entry["path"].get<std::string>());
      }
      for (const auto& entry : global->second.deny) {
        if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) fsScope_->forbidPattern(entry["path"].get<std::string>());
      }
    }
  }

  // fileScope_ has a value only when the asset protocol is on. webContext registers the second
  // scheme on that condition, and serveFile refuses without it.
  if (context_.config.security.assetProtocol) {
    std::vector<std::string> patterns;
    for (const auto& pattern : context_.config.security.assetScope) patterns.push_back(expandScopeVariables(pattern, base));
    fileScope_.emplace(std::move(patterns));
  }
}

WebKitWebContext* App::webContext() {
  if (webContext_ != nullptr) return webContext_;
  // Made with the first web view: it sets up the web engine's display, which takes longer than GTK's own
  // start and need not come before a window shows.
  // The web view keeps its storage and caches in the application's local data folder.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", folders_.localData.c_str(), "base-cache-directory", folders_.localData.c_str(), nullptr);
  webContext_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager, so ours can go.
  g_object_unref(manager);
  std::string appScheme(kAppScheme);
  webkit_web_context_register_uri_scheme(webContext_, appScheme.c_str(), &Glue::onAppScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext_);
  webkit_security_manager_register_uri_scheme_as_secure(security, appScheme.c_str());
  if (fileScope_) {
    std::string assetScheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(webContext_, assetScheme.c_str(), &Glue::onAssetScheme, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, assetScheme.c_str());
    // App pages fetch these files across origins, so the scheme must take part in CORS; the header
    // from corsHeaders then admits the app's origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, assetScheme.c_str());
  }
  return webContext_;
}

App::~App() {
  // The order matters. Queued main-thread tasks lose their way to the app first, then the gate
  // refuses new posts and drops waiting ones, and then the body reader and the workers end, while
  // everything they point to still stands. Only after that do the windows and the web context go.
  alive_.reset();
  closeGate();
  bodies_.reset();
  // Queued commands that have not started are dropped (their replies answer with an error); running
  // ones finish first.
  runtime_->shutdown();
  for (auto& [label, window] : windows_) {
    window->webview->view = nullptr;
    window->webview->page.fetch_add(1);
    GtkWidget* widget = window->window;
    window->window = nullptr;
    // Without this, destroying the widget would call onDestroy, which runs the page hooks and
    // erases from windows_ while this loop is walking it.
    g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&Glue::onDestroy), nullptr);
    gtk_widget_destroy(widget);
  }
  windows_.clear();
  {
    std::lock_guard lock(labelsMutex_);
    labels_.clear();
  }
  if (glue_->loop) g_main_loop_unref(glue_->loop);
  if (webContext_) g_object_unref(webContext_);
}

Window* App::window(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

// Builds the GTK window before the web view, so that with bareFirst a window can appear in its
// background colour while the web engine starts. Plugins hear windowCreated before there is a
// view, and webviewReady once its first load has been requested. The returned pointer belongs to
// windows_ and dies with the window.
std::variant<Window*, std::string> App::createWindow(const WindowConfig& config, const WindowOptions& options) {
  if (windows_.count(config.label)) return std::string(kDuplicateWindow) + config.label;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtkWindow = GTK_WINDOW(widget);
  gtk_window_set_title(gtkWindow, config.title.c_str());
  int width = options.width.value_or(config.width);
  int height = options.height.value_or(config.height);
  gtk_window_set_default_size(gtkWindow, width, height);
  if (config.minWidth || config.minHeight || config.maxWidth || config.maxHeight) {
    // GTK takes width and height of a limit together, so the side that is not set gets a value
    // that does not bind: 0 for a minimum, G_MAXSHORT for a maximum. With only a maxWidth of 800,
    // the limit is 800 by 32767.
    GdkGeometry geometry{};
    int mask = 0;
    if (config.minWidth || config.minHeight) {
      geometry.min_width = config.minWidth.value_or(0);
      geometry.min_height = config.minHeight.value_or(0);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.maxWidth || config.maxHeight) {
      geometry.max_width = config.maxWidth.value_or(G_MAXSHORT);
      geometry.max_height = config.maxHeight.value_or(G_MAXSHORT);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gtkWindow, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  }
  if (config.center) gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(gtkWindow, config.resizable);
  gtk_window_set_decorated(gtkWindow, config.decorations);
  gtk_window_set_keep_above(gtkWindow, config.alwaysOnTop);
  gtk_window_set_skip_taskbar_hint(gtkWindow, config.skipTaskbar);
  gtk_window_set_accept_focus(gtkWindow, config.focus);
  // Used only when the pixels fill the stated size at 4 bytes each, so that GTK does not read past
  // the buffer: 32 by 32 needs 4096 bytes. The cast comes first, so the product is computed as
  // size_t.
  if (!context_.icon.rgba.empty() &&
      context_.icon.rgba.size() == static_cast<size_t>(context_.icon.width) * context_.icon.height * 4) {
    // The pixbuf points into the icon's buffer without copying it, so that buffer must neither
    // move nor change while a window uses the icon.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(context_.icon.width),
                                               static_cast<int>(context_.icon.height),
                                               static_cast<int>(context_.icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(gtkWindow, icon);
    g_object_unref(icon);
  }
  // A content box around the web view, so that features can place widgets beside or under it.
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(widget), content);

  auto window = std::make_unique<Window>();
  window->label = config.label;
  window->window = widget;
  window->content = content;
  window->webview = std::make_shared<WebviewLink>();
  window->webview->label = config.label;
  Window* raw = window.get();
  // raw stays valid across the move, because only the owning pointer changes place. The entry must
  // exist before the colour is set, as setBackgroundColour finds the window by its label.
  windows_.emplace(config.label, std::move(window));
  if (config.backgroundColor) {
    setBackgroundColour(config.label, config.backgroundColor);
    // The X window's own background, which the server shows the moment the window is mapped, before GTK
    // draws anything.
    gtk_widget_realize(widget);
    // Opaque whatever alpha the configuration gives; that alpha goes to the style sheet and the
    // web view instead.
    const GdkRGBA rgba{config.backgroundColor->red, config.backgroundColor->green, config.backgroundColor->blue, 1};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(widget), &rgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  g_signal_connect_data(widget, "destroy", G_CALLBACK(&Glue::onDestroy), new Glue::SignalData{this, config.label},
                        &Glue::freeSignalData, GConnectFlags(0));
  if (config.fullscreen) gtk_window_fullscreen(gtkWindow);
  if (config.maximized) gtk_window_maximize(gtkWindow);
  for (auto& plugin : plugins_) {
    if (plugin.windowCreated) plugin.windowCreated(*this, *raw);
  }
  // Only a window that has its background colour: any other would show black until it is drawn.
  const bool bare = options.bareFirst && config.backgroundColor && config.visible;
  if (bare) {
    gtk_widget_show(widget);
    // Sends the request to show the window right away. Making the web view keeps the main thread
    // busy next, and the request would otherwise wait in the buffer until that is over.
    gdk_display_flush(gtk_widget_get_display(widget));
  }

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webContext()));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  gtk_box_pack_start(GTK_BOX(content), GTK_WIDGET(view), TRUE, TRUE, 0);
  // A bare pointer: the content box owns the view, and onDestroy sets this back to null.
  raw->webview->view = view;
  {
    std::lock_guard lock(labelsMutex_);
    // Other threads learn of the label only now, with the view in place. Until then emitTo answers
    // that there is no such window.
    labels_.insert(config.label);
  }
  // The earlier call to setBackgroundColour found no view yet, so the view gets its colour here.
  if (config.backgroundColor) {
    const GdkRGBA rgba{config.backgroundColor->red, config.backgroundColor->green, config.backgroundColor->blue,
                       config.backgroundColor->alpha};
    webkit_web_view_set_background_color(view, &rgba);
  }
  // Connected before the load is requested, or the first page's start would be missed and its
  // number not counted.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(&Glue::onLoadChanged), new Glue::SignalData{this, config.label},
                        &Glue::freeSignalData, GConnectFlags(0));

  std::string url = config.url;
  // Only http and https addresses are taken as they are. Anything else is a path among the app's
  // assets: `index.html` becomes the app origin followed by `/index.html`, and an empty address
  // becomes the origin followed by `/`.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    url = std::string(kAppOrigin) + (url.empty() || url.front() != '/' ? "/" : "") + url;
  }
  webkit_web_view_load_uri(view, url.c_str());

  for (auto& plugin : plugins_) {
    if (plugin.webviewReady) plugin.webviewReady(*this, raw->webview);
  }
  if (options.visible.value_or(config.visible)) {
    gtk_widget_show_all(widget);
  } else {
    // The inner widgets are marked visible even in a hidden window, because App::show later shows
    // the window widget alone.
    gtk_widget_show(GTK_WIDGET(view));
    // In a window already mapped, the content would show at once.
    if (!bare) gtk_widget_show(content);
  }
  return raw;
}

std::variant<GtkWidget*, std::string> App::contentBox(std::string_view label) {
  Window* found = window(label);
  if (found == nullptr || found->content == nullptr) return std::string(kNoSuchWindow) + std::string(label);
  return found->content;
}

namespace {

constexpr const char* kBackgroundProviderKey = "tavrin-background";

std::string cssColour(const Rgba& colour) {
  char text[96];
  // Adding 0.5 before the cast rounds to the nearest step: a channel of 0.5 is 127.5, plus 0.5
  // gives 128.
  std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.4f)", static_cast<int>(colour.red * 255 + 0.5),
                static_cast<int>(colour.green * 255 + 0.5), static_cast<int>(colour.blue * 255 + 0.5), colour.alpha);
  return text;
}

}  // namespace

std::optional<std::string> App::setBackgroundColour(std::string_view label, std::optional<Rgba> colour) {
  Window* found = window(label);
  if (found == nullptr) return std::string(kNoSuchWindow) + std::string(label);
  GtkStyleContext* style = gtk_widget_get_style_context(found->window);
  // The earlier provider is kept as data on the widget so that it can be found and removed here.
  // Otherwise each change of colour would stack another one on the window.
  if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(found->window), kBackgroundProviderKey))) {
    gtk_style_context_remove_provider(style, old);
    g_object_set_data(G_OBJECT(found->window), kBackgroundProviderKey, nullptr);
  }
  if (colour) {
    GtkCssProvider* provider = gtk_css_provider_new();
    std::string css = "* { background-color: " + cssColour(*colour) + "; }";
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    // A provider added to one style context styles that widget alone, so the `*` rule does not
    // reach the widgets inside the window.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The widget's data takes over our reference and drops it when the entry is replaced or the
    // window goes.
    g_object_set_data_full(G_OBJECT(found->window), kBackgroundProviderKey, provider, g_object_unref);
  }
  if (found->webview->view != nullptr) {
    // WebKit's own default is opaque white.
    GdkRGBA rgba = colour ? GdkRGBA{colour->red, colour->green, colour->blue, colour->alpha} : GdkRGBA{1, 1, 1, 1};
    webkit_web_view_set_background_color(found->webview->view, &rgba);
  }
  return std::nullopt;
}

std::optional<Rgba> App::webviewBackgroundColour(std::string_view label) {
  Window* found = window(label);
  if (found == nullptr || found->webview->view == nullptr) return std::nullopt;
  GdkRGBA rgba{};
  webkit_web_view_get_background_color(found->webview->view, &rgba);
  return Rgba{rgba.red, rgba.green, rgba.blue, rgba.alpha};
}

// Holds the posted tasks and the flag that ends them. It is shared and separate from the app, so
// that a hop that runs late finds an expired pointer and not a freed queue. Once closed it is not
// opened again.
struct App::MainGate {
  std::mutex mutex;
  bool open = true;        // guarded by mutex
  std::deque<Task> tasks;  // guarded by mutex
};

std::optional<std::string> App::post(Task task) {
  {
    std::lock_guard lock(gate_->mutex);
    // Flag and queue are handled under one lock, so a task is either refused with this text or
    // queued. A queued one may still be dropped unrun by closeGate, so success here does not
    // promise that it runs.
    if (!gate_->open) return std::string(kLoopEnded);
    gate_->tasks.push_back(std::move(task));
  }
  // One hop per task, each taking the oldest: the order of hand-over is the order of running.
  runOnMainThread([gate = std::weak_ptr<MainGate>(gate_)] {
    auto held = gate.lock();
    if (!held) return;
    // Taken out under the lock but run after it is released: a task may call post itself, and the
    // mutex is not recursive.
    Task next;
    {
      std::lock_guard lock(held->mutex);
      // Empty when closeGate has dropped the task that this hop was scheduled for.
      if (held->tasks.empty()) return;
      next = std::move(held->tasks.front());
      held->tasks.pop_front();
    }
    next();
  });
  return std::nullopt;
}

std::optional<std::string> App::withWebview(std::shared_ptr<WebviewLink> webview,
                                            std::function<void(WebKitWebView* view)> job) {
  if (!webview) return std::string(kNoWebview);
  return post([webview = std::move(webview), job = std::move(job)] {
    // Tested when the job runs and not when it is posted, as the window may close in between. The
    // job is then skipped, and the caller is not told.
    if (webview->view != nullptr) job(webview->view);
  });
}

// May be called twice, as when run has ended and the destructor follows: the second call finds the
// gate closed and no tasks.
void App::closeGate() {
  std::deque<Task> dropped;
  std::lock_guard lock(gate_->mutex);
  gate_->open = false;
  dropped.swap(gate_->tasks);
  // `dropped` goes after the lock: a task's captures may post again and must find the gate closed.
}

namespace {

// Writes `error` only when it returns null. The window controls below share it, so that an unknown
// label gives the same text in each.
GtkWindow* gtkWindowOf(App& app, std::string_view label, std::string& error) {
  Window* found = app.window(label);
  if (found == nullptr || found->window == nullptr) {
    error = std::string(kNoSuchWindow) + std::string(label);
    return nullptr;
  }
  return GTK_WINDOW(found->window);
}

}  // namespace

std::optional<std::string> App::minimize(std::string_view label) {
  std::string error;
  GtkWindow* found = gtkWindowOf(*this, label, error);
  if (found == nullptr) return error;
  gtk_window_iconify(found);
  return std::nullopt;
}

std::optional<std::string> App::unminimize(std::string_view label) {
  std::string error;
  GtkWindow* found = gtkWindowOf(*this, label, error);
  if (found == nullptr) return error;
  gtk_window_deiconify(found);
  return std::nullopt;
}

std::optional<std::string> App::hide(std::string_view label) {
  std::string error;
  GtkWindow* found = gtkWindowOf(*this, label, error);
  if (found == nullptr) return error;
  gtk_widget_hide(GTK_WIDGET(found));
  return std::nullopt;
}

std::optional<std::string> App::show(std::string_view label) {
  std::string error;
  GtkWindow* found = gtkWindowOf(*this, label, error);
  if (found == nullptr) return error;
  gtk_widget_show(GTK_WIDGET(found));
  return std::nullopt;
}

std::optional<std::string> App::focus(std::string_view label) {
  std::string error;
  GtkWindow* found = gtkWindowOf(*this, label, error);
  if (found == nullptr) return error;
  // Presenting also shows a hidden window and restores a minimised one, besides asking for the
  // focus.
  gtk_window_present(found);
  return std::nullopt;
}

std::variant<bool, std::string> App::isMinimized(std::string_view label) {
  std::string error;
  GtkWindow* found = gtkWindowOf(*this, label, error);
  if (found == nullptr) return error;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(found));
  // The state belongs to the GdkWindow, which exists only once the widget is realized, so there is
  // no answer before that and not simply false.
  if (gdk == nullptr) return std::string(kNotRealized) + std::string(label);
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

namespace {

// The page's receiver of a named event, given the payload as page JSON.
std::string eventScript(std::string_view event, const std::string& payload) {
  // The receiver is tested first, so a page that has not set it up ignores the event. The event
  // name goes through JSON, which quotes it and escapes what would end the string early. The
  // payload is inserted as it is, so it must already be page JSON.
  return std::string(kPageReceiver) + "&&" + kPageReceiver + ".event(" + toPageJson(Json(std::string(event))) + "," +
         payload + ")";
}

}  // namespace

// The payload becomes script text on the calling thread; only the finished text crosses to the
// main thread, so the caller may change its payload afterwards.
void App::emit(std::string_view event, const Json& payload) { emitScript(eventScript(event, toPageJson(payload))); }

void App::emit(std::string_view event, const OrderedJson& payload) {
  emitScript(eventScript(event, toPageJson(payload)));
}

void App::emitScript(std::string script) {
  // Goes round the gate, so nothing reports a failure: a task that runs after the destructor has
  // begun finds the pointer expired and does nothing.
  runOnMainThread([alive = std::weak_ptr<App*>(alive_), script = std::move(script)] {
    auto self = alive.lock();
    if (!self) return;
    for (auto& [label, window] : (*self)->windows_) {
      // The page number is read as the script is sent, so the event goes to the page that the
      // window shows at that moment, not the one it showed when emit was called.
      evaluateInPage(*window->webview, window->webview->page.load(), script);
    }
  });
}

std::optional<std::string> App::emitTo(std::string_view label, std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(labelsMutex_);
    // Callers may be on any thread, so the label is looked up in the guarded copy of the names and
    // not in windows_.
    if (labels_.find(label) == labels_.end()) return std::string(kNoSuchWindow) + std::string(label);
  }
  // Capturing the bare `this` holds because the destructor closes the gate, which drops the tasks
  // that have not run.
  return post([this, label = std::string(label), script = eventScript(event, toPageJson(payload))] {
    // The window may have closed since.
    if (Window* target = window(label)) evaluateInPage(*target->webview, target->webview->page.load(), script);
  });
}

// One paced payload handed to the pages: when every page that got it has run it (or its view went), the
// next waiting payload of the slot goes, if any.
struct App::PacedRun {
  // One run is shared by the calls to all the pages of a turn and owned by none of them alone; the
  // callback that brings `pages` to 0 takes it over. The run then goes on to the slot's next turn.
  std::weak_ptr<App*> alive;
  std::string label;
  std::string event;
  size_t pages = 0;
  gint64 sent = 0;  // monotonic microseconds
};

void App::pacedDone(std::unique_ptr<PacedRun> run) {
  const gint64 due = run->sent + static_cast<gint64>(limits::kPacedTurnMs) * 1000;
  const gint64 now = g_get_monotonic_time();
  // Captures nothing, so it can serve as GLib's timer callback and also be called directly. It
  // takes ownership of the run from the pointer, so each way out either frees the run or passes it
  // on to sendPaced.
  auto nextTurn = [](gpointer data) -> gboolean {
    std::unique_ptr<PacedRun> run(static_cast<PacedRun*>(data));
    auto app = run->alive.lock();
    if (!app) return G_SOURCE_REMOVE;
    auto next = (*app)->takeWaitingPaced(run->label, run->event);
    // With nothing waiting, takeWaitingPaced has already marked the slot idle, and the run ends
    // here.
    if (!next.empty()) sendPaced(std::move(run), std::move(next));
    return G_SOURCE_REMOVE;
  };
  if (now >= due) {
    nextTurn(run.release());
    return;
  }
  // The division drops the remainder, and the added 1 keeps the timer from firing early. With a
  // turn of 100 ms and a run done after 30500 microseconds, 69500 are left, which gives 69 + 1 =
  // 70 ms.
  g_timeout_add(static_cast<guint>((due - now) / 1000 + 1), nextTurn, run.release());
}

void App::pacedRan(GObject* view, GAsyncResult* result, void* data) {
  auto* run = static_cast<PacedRun*>(data);
  // The result is collected only to be released. A script that threw, or a view that went away,
  // gives null, and the page is still counted as done below; otherwise the slot would stay busy
  // for good.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  if (--run->pages == 0) pacedDone(std::unique_ptr<PacedRun>(run));
}

void App::sendPaced(std::unique_ptr<PacedRun> run, std::vector<PacedPayload> payloads) {
  auto app = run->alive.lock();
  if (!app) return;
  App& self = **app;
  const std::string notice = self.pacedNotice(run->label, run->event);
  std::vector<WebKitWebView*> views;
  for (auto& [name, window] : self.windows_) {
    // An empty label means every window.
    if (!run->label.empty() && name != run->label) continue;
    if (window->webview && window->webview->view != nullptr) views.push_back(window->webview->view);
  }
  run->sent = g_get_monotonic_time();
  // With no page to run them the payloads go unsent, but the turn must still end, or the slot
  // would never be free again.
  if (views.empty()) return pacedDone(std::move(run));
  // Set in full before the first call, because each callback counts it down and the last one
  // deletes the run.
  run->pages = views.size();
  PacedRun* held = run.release();
  // The payloads are arguments of one unchanging function, which the page compiles once; they go as the
  // members "0", "1" … of one dictionary, each the string value made where it was offered.
  static const std::string body = std::string("const r = ") + kPageReceiver +
                                  "; if (!r) return; if (notice) r.event(dropped, JSON.parse(notice));"
                                  " for (let i = 0; i in payloads; ++i) r.event(name, JSON.parse(payloads[i]));";
  GVariantDict list;
  g_variant_dict_init(&list, nullptr);
  for (size_t i = 0; i < payloads.size(); ++i) {
    g_variant_dict_insert_value(&list, std::to_string(i).c_str(), payloads[i].text.get());
  }
  // The dictionary has its own references to the string values, so the holders can go before the
  // pages have read them.
  payloads.clear();
  // One value for every page; WebKit only reads it.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", held->event.c_str());
  g_variant_dict_insert(&dict, "dropped", "s", std::string(kEventsDroppedEvent).c_str());
  // An empty notice is false in the script, so the page hears of dropped events only when there is
  // something new to tell.
  g_variant_dict_insert(&dict, "notice", "s", notice.c_str());
  g_variant_dict_insert_value(&dict, "payloads", g_variant_dict_end(&list));
  const glib::Variant arguments(g_variant_dict_end(&dict));
  for (WebKitWebView* view : views) {
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                   arguments.get(), nullptr, nullptr, nullptr, &App::pacedRan, held);
  }
}

// An idle slot sends the payload at once; a busy one only queues it, and the end of the running
// turn picks it up. The refusal of a closed gate is returned only in the first case, as a queued
// payload posts nothing.
std::optional<std::string> App::offerPaced(std::string label, std::string_view event, std::string json) {
  PacedPayload payload(std::move(json));
  {
    std::lock_guard lock(paced_->mutex);
    auto& slot = paced_->slots[{label, std::string(event)}];
    if (slot.busy) {
      // The oldest payloads make room for the newest. Where 3 may wait and 3 do, a fourth pushes
      // out the first. The loop ends with the queue empty, so a payload that exceeds the byte
      // limit by itself is still queued.
      while (!slot.waiting.empty() && (slot.waiting.size() >= limits::kPacedWaiting ||
                                       slot.waitingBytes + payload.bytes > limits::kPacedWaitingBytes)) {
        slot.waitingBytes -= slot.waiting.front().bytes;
        slot.waiting.pop_front();
        slot.dropped++;
      }
      slot.waitingBytes += payload.bytes;
      slot.waiting.push_back(std::move(payload));
      return std::nullopt;
    }
    slot.busy = true;
  }
  auto refusal = post([alive = std::weak_ptr<App*>(alive_), label, event = std::string(event),
                       payload = std::make_shared<PacedPayload>(std::move(payload))] {
    std::vector<PacedPayload> payloads;
    payloads.push_back(std::move(*payload));
    sendPaced(std::make_unique<PacedRun>(PacedRun{alive, label, event, 0, 0}), std::move(payloads));
  });
  // No turn was started, so none would ever free the slot, and later offers would only queue.
  // Resetting it also clears the queue and the counts.
  if (refusal) {
    std::lock_guard lock(paced_->mutex);
    paced_->slots[{label, std::string(event)}] = {};
  }
  return refusal;
}

// Takes everything that waits in one go, so a single turn can carry many payloads. The slot goes
// idle only if nothing waited; otherwise it stays busy, as the caller sends the batch next. Both
// happen under one lock, so an offer from another thread either joins the batch or finds the slot
// already settled.
std::vector<App::PacedPayload> App::takeWaitingPaced(const std::string& label, const std::string& event) {
  std::lock_guard lock(paced_->mutex);
  auto& slot = paced_->slots[{label, event}];
  if (slot.waiting.empty()) slot.busy = false;
  std::vector<PacedPayload> taken(std::make_move_iterator(slot.waiting.begin()),
                                  std::make_move_iterator(slot.waiting.end()));
  slot.waiting.clear();
  slot.waitingBytes = 0;
  return taken;
}

// Reports the running total and not the difference: after 4 drops and then 2 more, the two notices
// say 4 and 6. It returns an empty string when nothing was dropped since the last one, and marks
// the total as told before the notice is sent.
std::string App::pacedNotice(const std::string& label, const std::string& event) {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(paced_->mutex);
    auto& slot = paced_->slots[{label, event}];
    if (slot.dropped == slot.told) return {};
    dropped = slot.told = slot.dropped;
  }
  return toPageJson(Json{{"event", event}, {"dropped", dropped}});
}

void App::emitPaced(std::string_view event, const Json& payload) { offerPaced({}, event, toPageJson(payload)); }

void App::emitPacedWritten(std::string_view event, std::function<std::string()> write) {
  // Offered on the main thread, where the application ends; both hops keep the order of the calls.
  postToReplyWriter([alive = std::weak_ptr<App*>(alive_), event = std::string(event), write = std::move(write)] {
    // The capture calls `write` here, on the reply writer's thread, so only finished text reaches
    // the main thread. `write` must therefore not touch anything that belongs to the main thread
    // or that may be gone by then.
    runOnMainThread([alive, event, json = std::make_shared<std::string>(write())] {
      if (auto app = alive.lock()) (*app)->offerPaced({}, event, std::move(*json));
    });
  });
}

std::optional<std::string> App::emitPacedTo(std::string_view label, std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(labelsMutex_);
    if (labels_.find(label) == labels_.end()) return std::string(kNoSuchWindow) + std::string(label);
  }
  // A window that closes after the test above is no error: sendPaced finds no view for the label
  // and the turn just ends.
  return offerPaced(std::string(label), event, toPageJson(payload));
}

void App::route(Invoke& call) {
  // Kept whole for the not-found text, because a plugin sees the command cut down to what follows
  // the bar. In `plugin:fs|read` the bar is at 9 and the prefix is 7 long, so the plugin is `fs`
  // and the command `read`.
  std::string key = call.command;
  try {
    bool handled = false;
    if (key.rfind(kPluginPrefix, 0) == 0) {
      size_t bar = key.find('|');
      std::string_view pluginName = bar == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(key).substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
      for (auto& plugin : plugins_) {
        if (bar != std::string::npos && plugin.name == pluginName && plugin.invoke) {
          call.command = key.substr(bar + 1);
          handled = plugin.invoke(call);
          // The first plugin with that name and an invoke hook decides. If it does not handle the
          // command, no other is asked.
          break;
        }
      }
    } else if (invokeHandler_) {
      handled = invokeHandler_(call);
    }
    if (!handled) call.reply.error(notFoundMessage(key));
  } catch (const std::exception& e) {  // refusals (InvokeError) included
    call.reply.error(e.what());
  }
}

// Check and route in one step, on the calling thread, for a call that is already complete. Scheme
// requests do not pass through here: handleIpc makes the same check before the body is read and
// goes to route later.
void App::dispatch(Invoke call, const Caller& caller) {
  if (auto refusal = authority_->check(call.command, caller)) {
    call.reply.error(*refusal);
    return;
  }
  route(call);
}

int App::run(RunEventHook onEvent) {
  // Made before the windows, so that a window destroyed or an exit handled during their creation
  // finds a loop pointer.
  glue_->loop = g_main_loop_new(nullptr, FALSE);
  for (const auto& config : context_.config.windows) {
    if (!config.create) continue;
    auto created = createWindow(config);
    // A configured window that cannot be made, such as one with a label used twice, stops the
    // start-up instead of leaving the app running without it.
    if (auto* error = std::get_if<std::string>(&created)) panic(std::string(kSetupFailed) + *error);
  }
  runOnMainThread([alive = std::weak_ptr<App*>(alive_)] {
    auto self = alive.lock();
    if (!self || !(*self)->setup_) return;
    // A hook that throws fails start-up as one that returns its error: the loop must not run on
    // without the window the hook was to open.
    std::optional<std::string> error;
    try {
      error = (*self)->setup_(**self);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = std::string(kSetupThrewUnknown);
    }
    if (error) panic(std::string(kSetupFailed) + *error);
  });
  if (!glue_->exitRequested) g_main_loop_run(glue_->loop);
  if (onEvent) onEvent(*this, RunEvent::Exit);
  for (auto& plugin : plugins_) {
    if (plugin.exit) plugin.exit(*this);
  }
  // From here on post refuses with its error text, since the loop that ran the tasks has ended;
  // tasks still waiting are dropped.
  closeGate();
  return exitCode_;
}

void App::exit(int code) {
  runOnMainThread([alive = std::weak_ptr<App*>(alive_), code] {
    auto self = alive.lock();
    if (!self) return;
    App* app = *self;
    // Stored before the loop is told to quit, on the same thread on which run reads it. When exit
    // is called more than once before the loop ends, the last code to be handled wins.
    app->exitCode_ = code;
    app->glue_->exitRequested = true;
    if (app->glue_->loop) g_main_loop_quit(app->glue_->loop);
  });
}

}  // namespace tavrin::webview
