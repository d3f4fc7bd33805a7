#include "capture/linux_screen/portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "GlibOwned.h"

namespace tavrin::shell::capture::linux_screen {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kNoInformation = "Portal request didn't succeed with no information";
constexpr const char* kNoResponse = "Portal request didn't receive a response";
constexpr const char* kNotFound = "A portal frontend implementing `org.freedesktop.portal.ScreenCast` was not found";
constexpr const char* kCancelledError = "org.freedesktop.portal.Error.Cancelled";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kNoSessionHandle = "the portal's answer to CreateSession names no session";
constexpr const char* kStreamsMistyped = "the portal's streams are not of type a(ua{sv}) but ";

// No time-out: the user may look at the picker for as long as they like.
constexpr int kForever = G_MAXINT;

std::string refused(const std::string& description) { return kRefused + description; }

// One connection for every portal call of the process; a new one only when the bus dropped the old.
GDBusConnection* shared_connection(std::string& failure) {
  static std::mutex mutex;
  static GDBusConnection* connection = nullptr;
  std::lock_guard lock(mutex);
  if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return g_object_ref(connection);
  if (connection != nullptr) g_clear_object(&connection);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection == nullptr) {
    failure = error ? error->message : "no session bus";
    g_clear_error(&error);
    return nullptr;
  }
  return g_object_ref(connection);
}

std::string token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[10] = {};
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out = "tavrin_";
  for (unsigned char r : random) out += kAlphabet[r % (sizeof kAlphabet - 1)];
  return out;
}

// The caller's unique name as the portal writes it into request and session paths.
std::string sender_of(GDBusConnection* connection) {
  std::string name = g_dbus_connection_get_unique_name(connection);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

std::string text_of(GError* error) {
  std::string text = error ? error->message : "an unknown D-Bus failure";
  g_clear_error(&error);
  return text;
}

using glib::Variant;

struct Answer {
  // The portal's unique name: only its own signals count. Any client on the bus may send a Response to our
  // request path, and the first one would otherwise be taken.
  std::string portal;
  bool arrived = false;
  bool frontEndGone = false;  // the portal's bus name lost its owner
  int released = 0;  // subscriptions whose data GDBus has let go
  uint32_t code = 0;
  Variant results;
  std::string malformed;  // the signature of a Response from the portal that does not parse
  std::atomic<bool> cancelled{false};
  GMainContext* context = nullptr;  // the waiting thread's, woken by a cancel
};

// The requests that wait for their Response: a page load or the exit ends them, since nobody would take
// their answer.
struct Waiting {
  std::mutex mutex;
  std::set<std::shared_ptr<Answer>> answers;  // guarded by mutex
};

// Bumped by every cancel: the steps of a share that began before it fail too, whichever is waiting.
std::atomic<uint64_t> cancels{0};

Waiting& waiting() {
  static Waiting* all = new Waiting;  // outlives every thread that may still wait at exit
  return *all;
}

void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data)->get();
  if (sender == nullptr || std::string_view(sender) != kBus) return;
  const gchar* name = nullptr;
  const gchar* before = nullptr;
  const gchar* after = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
  if (std::string_view(name) == kBusName && *after == '\0') answer->frontEndGone = true;
}

// The subscription names the portal and the request path already; the sender is checked again here so that
// no other client's signal can pass for the portal's, whatever the bus library matches on its own.
void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data)->get();
  if (answer->arrived || sender == nullptr || answer->portal != sender) return;
  answer->arrived = true;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    answer->malformed = g_variant_get_type_string(parameters);
    return;
  }
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
  answer->results = Variant(results);
}

// The unique name that owns the portal's well-known name now, or the D-Bus failure's text.
Result<std::string> portal_owner(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner",
                                                g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kForever, nullptr, &error);
  if (reply == nullptr) return Error{refused(text_of(error))};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string name = owner;
  g_variant_unref(reply);
  return name;
}

gboolean wake(gpointer) { return G_SOURCE_CONTINUE; }

// Calls a portal method that answers through a request object and waits for the request's Response.
// Gives the answer whatever its code; a failed call or a missing Response gives the mapped text.
Result<std::shared_ptr<Answer>> request(GDBusConnection* connection, const char* path, const char* interface,
                                        const char* method, Variant parameters, const std::string& handle_token,
                                        uint64_t generation) {
  if (cancels.load() != generation) return Error{kCancelled};
  const std::string request_path =
      std::string(kObjectPath) + "/request/" + sender_of(connection) + "/" + handle_token;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto answer = std::make_shared<Answer>();
  answer->context = context;
  auto release = [](gpointer data) {
    auto* held = static_cast<std::shared_ptr<Answer>*>(data);
    ++(*held)->released;
    delete held;
  };
  auto subscribe = [&](const std::string& at) {
    return g_dbus_connection_signal_subscribe(connection, answer->portal.c_str(), kRequest, "Response", at.c_str(),
                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                              new std::shared_ptr<Answer>(answer), release);
  };
  // A front end that goes away never answers; its name losing its owner ends the wait. Watched before the
  // owner is asked for, so that a change between the two is not missed.
  const guint owner = g_dbus_connection_signal_subscribe(
      connection, kBus, kBus, "NameOwnerChanged", "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE,
      on_owner_changed, new std::shared_ptr<Answer>(answer), release);
  {
    std::lock_guard lock(waiting().mutex);
    waiting().answers.insert(answer);
  }
  int subscribed = 0;
  auto unsubscribe = [&](guint id) {
    g_dbus_connection_signal_unsubscribe(connection, id);
    ++subscribed;
  };
  std::optional<std::string> failure;
  guint subscription = 0;
  GVariant* reply = nullptr;
  GError* error = nullptr;
  if (auto portal = portal_owner(connection); portal.ok()) {
    answer->portal = *portal;
    subscription = subscribe(request_path);
    reply = g_dbus_connection_call_sync(connection, kBusName, path, interface, method, parameters.get(),
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kForever, nullptr, &error);
  } else {
    failure = portal.error();
  }
  std::string handle_path = request_path;
  if (failure) {
    // The portal's owner could not be had: nothing was asked.
  } else if (reply == nullptr) {
    gchar* name = error ? g_dbus_error_get_remote_error(error) : nullptr;
    const bool cancelled = name != nullptr && std::string(name) == kCancelledError;
    g_free(name);
    if (cancelled) {
      g_clear_error(&error);
      failure = std::string(kDenied);
    } else {
      failure = refused(text_of(error));
    }
  } else {
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    handle_path = handle;
    // An older portal names a request path of its own.
    if (request_path != handle) {
      unsubscribe(subscription);
      subscription = subscribe(handle);
    }
    g_variant_unref(reply);
    GSource* tick = g_timeout_source_new(200);
    g_source_set_callback(tick, wake, nullptr, nullptr);
    g_source_attach(tick, context);
    auto cancelled = [&] { return answer->cancelled.load() || cancels.load() != generation; };
    auto ended = [&] {
      return answer->arrived || answer->frontEndGone || cancelled() || g_dbus_connection_is_closed(connection);
    };
    while (!ended()) g_main_context_iteration(context, TRUE);
    // A Response that came just before the wait ended still counts.
    while (!answer->arrived && g_main_context_iteration(context, FALSE)) {
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    if (!answer->malformed.empty()) {
      failure = refused("the portal answered " + std::string(method) + " with a Response of type " +
                        answer->malformed + " where (ua{sv}) belongs");
    } else if (!answer->arrived && cancelled()) {
      failure = std::string(kCancelled);
      // The picker goes too: nobody takes its answer any more.
      GDBusMessage* close = g_dbus_message_new_method_call(kBusName, handle_path.c_str(), kRequest, "Close");
      g_dbus_message_set_flags(close, static_cast<GDBusMessageFlags>(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                                      G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
      g_dbus_connection_send_message(connection, close, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(close);
    } else if (!answer->arrived) {
      failure = refused(kNoResponse);
    }
  }
  {
    std::lock_guard lock(waiting().mutex);
    waiting().answers.erase(answer);
  }
  unsubscribe(owner);
  if (subscription != 0) unsubscribe(subscription);
  // GDBus lets go of each subscription's data from this context; wait for that before the context goes.
  while (answer->released < subscribed) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (failure) return Error{*failure};
  return answer;
}

// The text for a Response code other than success.
std::optional<std::string> failure_of(const Answer& answer) {
  if (answer.code == 0) return std::nullopt;
  if (answer.code == 1) return std::string(kDenied);
  if (answer.code == 2) return refused(kNoInformation);
  return refused("the portal answered with the unknown response code " + std::to_string(answer.code));
}

GVariant* options_with(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

// Sends Close to a portal session from a thread of its own and waits for the answer, whatever it is.
void close_session(GDBusConnection* connection, const std::string& path) {
  block_on_own_thread([&] {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, path.c_str(), kSession, "Close", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kForever, nullptr, &error);
    // A portal or bus that is gone cannot keep the share from ending.
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
  });
}

}  // namespace

struct PortalProxy {
  GDBusConnection* connection = nullptr;
  uint32_t version = 0;
  ~PortalProxy() {
    if (connection) g_object_unref(connection);
  }
};

struct PortalSession {
  std::string path;
};

ScreenPortal::~ScreenPortal() = default;

Status ScreenPortal::create() {
  generation_ = cancels.load();
  std::string failure;
  GDBusConnection* connection = shared_connection(failure);
  if (connection == nullptr) return Error{refused(failure)};
  auto proxy = std::make_shared<PortalProxy>();
  proxy->connection = connection;
  GError* error = nullptr;
  GVariant* version = g_dbus_connection_call_sync(
      connection, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenCast, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kForever,
      nullptr, &error);
  if (version == nullptr) {
    gchar* name = error ? g_dbus_error_get_remote_error(error) : nullptr;
    const std::string remote = name ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.DBus.Error.UnknownInterface" ||
        remote == "org.freedesktop.DBus.Error.UnknownProperty" ||
        remote == "org.freedesktop.DBus.Error.UnknownObject" || remote == "org.freedesktop.DBus.Error.InvalidArgs") {
      g_clear_error(&error);
      return Error{refused(kNotFound)};
    }
    return Error{refused(text_of(error))};
  }
  GVariant* inner = nullptr;
  g_variant_get(version, "(v)", &inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) proxy->version = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  g_variant_unref(version);

  const std::string handle_token = token();
  const std::string session_token = token();
  auto answer = request(connection, kObjectPath, kScreenCast, "CreateSession",
                        Variant(g_variant_new("(@a{sv})", options_with({{"handle_token", g_variant_new_string(handle_token.c_str())},
                                                                {"session_handle_token",
                                                                 g_variant_new_string(session_token.c_str())}}))),
                        handle_token, generation_);
  if (!answer) return Error{std::move(answer).take_error()};
  if (auto failure = failure_of(*answer.value())) return Error{*failure};
  Variant handle(g_variant_lookup_value(answer.value()->results.get(), "session_handle", nullptr));
  if (handle.get() == nullptr || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
    return Error{refused(kNoSessionHandle)};
  }
  const std::string path = g_variant_get_string(handle.get(), nullptr);
  // The session must be the one our token names. Another path may be another client's session: nothing is
  // ever sent there. The session the portal made for our token, if it made one, is closed.
  const std::string expected = std::string(kObjectPath) + "/session/" + sender_of(connection) + "/" + session_token;
  if (path != expected) {
    close_session(connection, expected);
    return Error{kPanicked};
  }
  proxy_ = std::move(proxy);
  session_ = std::make_shared<PortalSession>(PortalSession{path});
  return player::done();
}

Status ScreenPortal::select() {
  if (!proxy_ || !session_) return Error{kNotOpen};
  const std::string handle_token = token();
  // The selection's own response is left alone: Start tells what the user chose.
  auto answer = request(proxy_->connection, kObjectPath, kScreenCast, "SelectSources",
                        Variant(g_variant_new("(o@a{sv})", session_->path.c_str(),
                                      options_with({{"handle_token", g_variant_new_string(handle_token.c_str())},
                                                    {"types", g_variant_new_uint32(3)},
                                                    {"multiple", g_variant_new_boolean(FALSE)},
                                                    {"persist_mode", g_variant_new_uint32(0)}}))),
                        handle_token, generation_);
  if (!answer) return Error{std::move(answer).take_error()};
  return player::done();
}

Result<uint32_t> ScreenPortal::start() {
  if (!proxy_ || !session_) return Error{kNotOpen};
  const std::string handle_token = token();
  auto answer = request(proxy_->connection, kObjectPath, kScreenCast, "Start",
                        Variant(g_variant_new("(os@a{sv})", session_->path.c_str(), "",
                                      options_with({{"handle_token", g_variant_new_string(handle_token.c_str())}}))),
                        handle_token, generation_);
  if (!answer) return Error{std::move(answer).take_error()};
  if (auto failure = failure_of(*answer.value())) return Error{*failure};
  Variant streams(g_variant_lookup_value(answer.value()->results.get(), "streams", nullptr));
  if (streams.get() != nullptr && !g_variant_is_of_type(streams.get(), G_VARIANT_TYPE("a(ua{sv})"))) {
    return Error{refused(std::string(kStreamsMistyped) + g_variant_get_type_string(streams.get()))};
  }
  if (streams.get() == nullptr || g_variant_n_children(streams.get()) == 0) return Error{kDenied};
  uint32_t node = 0;
  Variant first(g_variant_get_child_value(streams.get(), 0));
  g_variant_get_child(first.get(), 0, "u", &node);
  return node;
}

Result<int> ScreenPortal::open_pipewire_remote() {
  if (!proxy_ || !session_) return Error{kNotOpen};
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      proxy_->connection, kBusName, kObjectPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", session_->path.c_str(), options_with({})), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kForever, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    gchar* name = error ? g_dbus_error_get_remote_error(error) : nullptr;
    const bool cancelled = name != nullptr && std::string(name) == kCancelledError;
    g_free(name);
    if (cancelled) {
      g_clear_error(&error);
      return Error{kDenied};
    }
    return Error{refused(text_of(error))};
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
    fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate; the list closes its own
  }
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) {
    return Error{refused(error ? text_of(error) : std::string("the portal's answer carries no descriptor"))};
  }
  return fd;
}

void ScreenPortal::close() {
  std::shared_ptr<PortalSession> session = std::move(session_);
  session_.reset();
  if (session && proxy_) close_session(proxy_->connection, session->path);
  proxy_.reset();
}

void cancel_requests() {
  cancels.fetch_add(1);
  std::lock_guard lock(waiting().mutex);
  for (const auto& answer : waiting().answers) {
    answer->cancelled = true;
    g_main_context_wakeup(answer->context);
  }
}

void block_on_own_thread(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrin::shell::capture::linux_screen
