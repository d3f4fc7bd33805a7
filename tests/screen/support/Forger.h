// Another client on the session bus that answers requests meant for the portal: it sends Response signals of
// its own, to one client or to all, and records every method call that reaches it.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::trust_test {

class Forger {
 public:
  Forger() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_ == nullptr) {
      const std::string text = error ? error->message : "no bus";
      g_clear_error(&error);
      throw std::runtime_error(text);
    }
    filter_ = g_dbus_connection_add_filter(connection_, &Forger::record, this, nullptr);
  }
  ~Forger() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;

  // A Response on `path` with `body` (floating, taken), to `destination` alone or, when empty, to every
  // client; waits until it has left.
  void respond(const std::string& destination, const std::string& path, GVariant* body) {
    g_dbus_connection_emit_signal(connection_, destination.empty() ? nullptr : destination.c_str(), path.c_str(),
                                  "org.freedesktop.portal.Request", "Response", body, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Emits a signal named `member` and waits until it has left, for a monitor to see.
  void mark(const std::string& member) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/tavrin/test", "org.tavrin.Test", member.c_str(), nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Its unique name as the portal writes it into session paths.
  std::string path_part() const {
    std::string name = g_dbus_connection_get_unique_name(connection_) + 1;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
  }

  // "member path" of every method call that reached it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static GDBusMessage* record(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<Forger*>(data);
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* member = g_dbus_message_get_member(message);
      const char* path = g_dbus_message_get_path(message);
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(member ? member : "") + " " + (path ? path : ""));
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tavrin::trust_test
