/*
 * Asks RealtimeKit over the system D-Bus to give a thread of this process real-time priority, and
 * puts the outcome into a line of text. A request opens its own connection, reads two limits from
 * the service, applies one to the process and the other to the priority, then makes the call; the
 * first failure ends it with a Refused. The D-Bus calls block, so this belongs on a thread that
 * may wait.
 */
#include "player/audio/background.h"

#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "player/text.h"

namespace tavrin::shell::player::audio::background {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
constexpr const char* kWhat = "real-time priority through rtkit";
constexpr const char* kNoThread = "the audio device named no thread";
constexpr const char* kRefused = "rtkit refused: ";
constexpr const char* kNoPriority = "rtkit allows no priority (";
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
constexpr int32_t kPriorityCap = 20;

// Takes ownership of `error`: the message is copied out before the error is freed. The caller's
// pointer dangles afterwards, so callers return at once.
Refused refused(GError* error) {
  Refused out{std::string(kRefused) + (error ? error->message : "unknown failure")};
  g_clear_error(&error);
  return out;
}

// A private connection, dropped with this object.
struct Connection {
  GDBusConnection* connection = nullptr;
  ~Connection() {
    // Stays null when connecting failed. Keep this object a single local: a copy would close and
    // release the same connection twice.
    if (connection == nullptr) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

// Reads one property of the service, checking its D-Bus type.
std::variant<GVariant*, Refused> property(GDBusConnection* connection, const char* name, const GVariantType* type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kService, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kInterface, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return refused(error);
  GVariant* value = nullptr;
  // Get wraps the value in a variant. Unpacking it yields a reference of its own, so the value
  // outlives the reply and the caller must release it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (!g_variant_is_of_type(value, type)) {
    // The type string belongs to the value, so the reason is built before the value is released.
    std::string reason = std::string(kRefused) + "the property " + name + " has the type " +
                         g_variant_get_type_string(value);
    g_variant_unref(value);
    return Refused{reason};
  }
  return value;
}

}  // namespace

std::variant<Granted, Refused> realtime(uint64_t thread_id) {
  if (thread_id == 0) return Refused{kNoThread};
  GError* error = nullptr;
  // A connection of this request's own, never the process's shared one.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return refused(error);
  Connection bus;
  bus.connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus.connection == nullptr) return refused(error);
  // With exit-on-close set, GIO would end the process when the bus goes away; here that should
  // cost only this request.
  g_dbus_connection_set_exit_on_close(bus.connection, FALSE);

  auto maxRead = property(bus.connection, "MaxRealtimePriority", G_VARIANT_TYPE_INT32);
  if (auto* failure = std::get_if<Refused>(&maxRead)) return *failure;
  GVariant* maxValue = std::get<GVariant*>(maxRead);
  const int32_t max = g_variant_get_int32(maxValue);
  g_variant_unref(maxValue);
  auto limitRead = property(bus.connection, "RTTimeUSecMax", G_VARIANT_TYPE_INT64);
  if (auto* failure = std::get_if<Refused>(&limitRead)) return *failure;
  GVariant* limitValue = std::get<GVariant*>(limitRead);
  const int64_t limit = g_variant_get_int64(limitValue);
  g_variant_unref(limitValue);

  // Refused before the cast to unsigned, where -1 would become 4294967295. A maximum of 99 gives
  // priority 20, a maximum of 10 gives 10.
  if (max <= 0) return Refused{std::string(kNoPriority) + std::to_string(max) + ")"};
  const uint32_t priority = static_cast<uint32_t>(std::min(max, kPriorityCap));
  // A negative limit would turn into a huge unsigned one; -1 would even read as no limit at all.
  if (limit < 0) return Refused{kOutOfRange};
  rlimit rttime{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  // Must come before the request, since rtkit turns down a process whose RLIMIT_RTTIME is
  // unlimited or above its maximum. The limit covers the whole process and stays set if the
  // request is then refused; lowering the hard limit cannot be undone without privilege.
  if (setrlimit(RLIMIT_RTTIME, &rttime) != 0) return Refused{"setrlimit: " + text::os_error(errno)};

  // g_variant_new takes variable arguments and reads them by the format's widths, so both ids are
  // cast to 64 bits for `t`. `error` is still null here, because each earlier failure returned.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection, kService, kPath, kInterface, "MakeThreadRealtimeWithPID",
      g_variant_new("(ttu)", static_cast<guint64>(getpid()), static_cast<guint64>(thread_id), priority), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return refused(error);
  g_variant_unref(reply);
  return Granted{std::string(kWhat) + ": priority " + std::to_string(priority) + " on thread " +
                 std::to_string(thread_id)};
}

}  // namespace tavrin::shell::player::audio::background

namespace tavrin::shell::player::audio {

std::string on_time(uint64_t thread_id) {
  auto outcome = background::realtime(thread_id);
  if (auto* granted = std::get_if<background::Granted>(&outcome)) return granted->text;
  // For thread id 0 this reads "real-time priority through rtkit, but the audio device named no
  // thread".
  return std::string(background::kWhat) + ", but " + std::get<background::Refused>(outcome).reason;
}

}  // namespace tavrin::shell::player::audio
