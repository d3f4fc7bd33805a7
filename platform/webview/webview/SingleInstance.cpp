#include "webview/SingleInstance.h"

#include <gio/gio.h>
#include <malloc.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "input_limits.h"
#include "webview/DeepLink.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kRunsAlone = "no D-Bus session bus, so this copy runs alone: ";
constexpr std::string_view kNoAddress = "DBUS_SESSION_BUS_ADDRESS is not set and there is no bus socket";
constexpr std::string_view kNotHandedOver = "could not hand this launch to the running copy, so this copy runs alone: ";
constexpr std::string_view kNameRefused = "the session bus did not give this copy its name, so it runs alone: ";
constexpr std::string_view kInterfaceSuffix = ".SingleInstance";
constexpr std::string_view kPathSuffix = "/SingleInstance";
constexpr int kHandOverTimeoutMs = 25000;
constexpr guint32 kDoNotQueue = 0x4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

std::vector<std::string> identifierParts(const std::string& identifier) {
  std::vector<std::string> parts;
  std::string part;
  auto finish = [&] {
    if (part.empty()) part = "_";
    if (g_ascii_isdigit(part.front())) part.insert(part.begin(), '_');
    parts.push_back(part);
    part.clear();
  };
  for (char c : identifier) {
    if (c == '.') {
      finish();
    } else {
      part += g_ascii_isalnum(c) || c == '_' ? c : '_';
    }
  }
  finish();
  return parts;
}

// Later launches wait for the callback, which runs on a thread of its own so that a caller flooding the
// method costs the main loop no more than reading each call (limits::kWaitingLaunches).

class SingleInstance {
 public:
  SingleInstance(App* app, LaunchCallback callback, GDBusConnection* connection)
      : app_(app), callback_(std::move(callback)), connection_(connection) {}
  ~SingleInstance() {
    release();
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Registers the method's object; the error text when it could not.
  std::optional<std::string> offer(const SingleInstanceBusNames& names) {
    std::string xml = "<node><interface name='" + names.interface +
                      "'><method name='Launch'><arg type='as' name='commandLine' direction='in'/>"
                      "<arg type='s' name='workingDirectory' direction='in'/></method></interface></node>";
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (node == nullptr) return takeError(error);
    static const GDBusInterfaceVTable vtable = {&SingleInstance::onCall, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, names.path.c_str(), node->interfaces[0], &vtable,
                                                      this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) return takeError(error);
    return std::nullopt;
  }

  void release() {
    if (connection_ == nullptr) return;
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  static std::string takeError(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
  }

 private:
  // Called on the main thread, where the object was registered.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    if (std::string_view(method) != "Launch") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
      return;
    }
    // Only the arguments a launch may carry are read (and one more, to tell that there were more): any
    // client may send millions.
    GVariant* strings = g_variant_get_child_value(parameters, 0);
    const size_t count = std::min<size_t>(g_variant_n_children(strings), limits::kLaunchArguments + 2);
    std::vector<std::string> commandLine;
    commandLine.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      GVariant* argument = g_variant_get_child_value(strings, i);
      gsize length = 0;
      const gchar* text = g_variant_get_string(argument, &length);
      // Of an argument longer than a link may be, only enough to tell so later: it is left out then.
      commandLine.emplace_back(text, std::min<gsize>(length, limits::kLinkBytes + 1));
      g_variant_unref(argument);
    }
    g_variant_unref(strings);
    GVariant* directory = g_variant_get_child_value(parameters, 1);
    std::string workingDirectory = g_variant_get_string(directory, nullptr);
    g_variant_unref(directory);
    // Answered first, so that the later copy can end while the window comes forward.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->hand(std::move(commandLine), std::move(workingDirectory));
  }

  // Main thread.
  void hand(std::vector<std::string> commandLine, std::string workingDirectory) {
    if (!callback_) return;
    uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= limits::kWaitingLaunches) {
        waiting_.pop_front();
        dropped = ++dropped_;
      }
      waiting_.emplace_back(std::move(commandLine), std::move(workingDirectory));
      if (!worker_.joinable()) worker_ = std::thread([this] { serve(); });
    }
    wake_.notify_one();
    if (dropped > 0 && (dropped & (dropped - 1)) == 0) {  // at 1, 2, 4, 8 …
      std::fprintf(stderr, "%s%llu\n", limits::kLaunchesDropped.data(), static_cast<unsigned long long>(dropped));
      std::fflush(stderr);
    }
  }

  // The launch thread: each waiting launch in turn, in the order they came.
  void serve() {
    for (;;) {
      std::pair<std::vector<std::string>, std::string> launch;
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        if (ending_) return;
        launch = std::move(waiting_.front());
        waiting_.pop_front();
        last = waiting_.empty();
      }
      callback_(*app_, std::move(launch.first), launch.second);
      launch = {};
      // A run of launches, however large their messages were, leaves no freed memory held.
      if (last) malloc_trim(0);
    }
  }

  App* app_;
  LaunchCallback callback_;
  GDBusConnection* connection_;
  guint registration_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::vector<std::string>, std::string>> waiting_;  // guarded by mutex_
  uint64_t dropped_ = 0;                                                  // guarded by mutex_
  bool ending_ = false;                                                   // guarded by mutex_
  std::thread worker_;                                                    // started with the first launch
};

// Hands this launch to the copy that owns the name; the error text when it could not.
std::optional<std::string> handOver(GDBusConnection* connection, const SingleInstanceBusNames& names) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& argument : ownCommandLine()) g_variant_builder_add(&list, "s", argument.c_str());
  gchar* directory = g_get_current_dir();
  GVariant* parameters = g_variant_new("(ass)", &list, directory);
  g_free(directory);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, names.name.c_str(), names.path.c_str(),
                                                names.interface.c_str(), "Launch", parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, &error);
  if (reply == nullptr) return SingleInstance::takeError(error);
  g_variant_unref(reply);
  return std::nullopt;
}

void runsAlone(std::string_view why, const std::string& detail) {
  std::fprintf(stderr, "%s%s\n", why.data(), detail.c_str());
  std::fflush(stderr);
}

void setUp(App& app, const LaunchCallback& callback) {
  auto address = sessionBusAddress();
  if (!address) return runsAlone(kRunsAlone, std::string(kNoAddress));
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return runsAlone(kRunsAlone, SingleInstance::takeError(error));

  auto names = singleInstanceBusNames(app.config().identifier);
  auto instance = std::make_shared<SingleInstance>(&app, callback, connection);
  // The object is there before the name, so that no launch can find the name without the method.
  if (auto failure = instance->offer(names)) return runsAlone(kNameRefused, *failure);
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", names.name.c_str(), kDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return runsAlone(kNameRefused, SingleInstance::takeError(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    app.manage(std::move(instance));
    return;
  }
  auto failure = handOver(connection, names);
  instance->release();
  if (failure) return runsAlone(kNotHandedOver, *failure);
  std::fflush(stdout);
  std::fflush(stderr);
  // The running copy has the launch; nothing of this one has started that would need an orderly end.
  _exit(0);
}

}  // namespace

SingleInstanceBusNames singleInstanceBusNames(const std::string& identifier) {
  auto parts = identifierParts(identifier);
  SingleInstanceBusNames names;
  for (const auto& part : parts) {
    if (!names.name.empty()) names.name += '.';
    names.name += part;
    names.path += "/" + part;
  }
  names.name += kInterfaceSuffix;
  names.interface = names.name;
  names.path += kPathSuffix;
  return names;
}

std::optional<std::string> sessionBusAddress() {
  if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (*set == '\0') return std::nullopt;
    return std::string(set);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  GStatBuf info;
  if (g_stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

Plugin singleInstancePlugin(LaunchCallback callback) {
  Plugin plugin;
  plugin.name = std::string(kSingleInstancePlugin);
  plugin.setup = [callback = std::move(callback)](App& app, const Json&) { setUp(app, callback); };
  return plugin;
}

}  // namespace tavrin::webview
