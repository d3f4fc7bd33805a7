/*
 * Implements the test's own side of the session bus. BusPeer opens a connection of its own and
 * makes blocking method calls that give up after ten seconds. ForeignOwner starts a Python child
 * that holds a bus name until its standard input is closed. SignalRecorder subscribes through a
 * BusPeer of its own and binds delivery to a private main context; signals wait there until
 * settle, or the destructor, iterates it on the test's thread.
 */
#include "support/BusPeer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "now_playing/mpris.h"

namespace tavrin::nowplaying_test {

namespace {

namespace mpris = shell::now_playing::mpris;

// A string_view need not end in a null character, which the GLib calls need. The temporary string
// lives until the end of the full expression, long enough for a blocking call.
std::string text(std::string_view view) { return std::string(view); }

// Formats the error and frees it, so the caller must not touch it again. A remote
// "GDBus.Error:org.x.Fail: no" becomes "org.x.Fail: no"; an error that did not come over the bus
// gets "local" as its name.
std::string errorText(GError* error) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  // Stripping removes the error name from the message, so the name has to be read first.
  g_dbus_error_strip_remote_error(error);
  std::string out = std::string(remote ? remote : "local") + ": " + error->message;
  g_free(remote);
  g_error_free(error);
  return out;
}

}  // namespace

BusPeer::BusPeer() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) throw std::runtime_error(errorText(error));
  // A new connection instead of GLib's shared one, so the bus sees this peer as a separate client
  // even when the entry is served from the same process. The message bus flag makes GLib register
  // with the bus, without which it would not route calls for this peer.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection_ == nullptr) throw std::runtime_error(errorText(error));
}

BusPeer::~BusPeer() {
  // Closes explicitly and waits for it instead of leaving it to the last unref. The bus frees the
  // names of a connection that has gone.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// A floating `parameters` value is consumed by the call, so callers can pass g_variant_new
// directly. A non-null reply belongs to the caller.
GVariant* BusPeer::call(const char* interface, const char* method, GVariant* parameters, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, text(mpris::kBusName).c_str(),
                                                text(mpris::kObjectPath).c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
  if (reply == nullptr) {
    // Done even when the caller wants no text, because errorText also frees the error.
    std::string described = errorText(failure);
    if (error != nullptr) *error = described;
  }
  return reply;
}

std::string BusPeer::property(const char* interface, const char* name) {
  GVariant* reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
  // Empty can only mean a failed read: a property holding an empty string is printed with its
  // quotes, as ''.
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  gchar* printed = g_variant_print(value, TRUE);
  std::string out = printed;
  g_free(printed);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

GVariant* BusPeer::playerProperty(const char* name) {
  GVariant* reply = call("org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", text(mpris::kPlayerInterface).c_str(), name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The unboxed value is a reference of its own and outlives the reply it came from.
  g_variant_unref(reply);
  return value;
}

bool BusPeer::nameHasOwner(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  // Throws instead of answering false, so a failed call is not mistaken for a free name.
  if (reply == nullptr) throw std::runtime_error("NameHasOwner failed");
  // GLib writes a full gboolean, which is an int, so a C++ bool would be too small here.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool BusPeer::requestName(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // Only 1 means that this request made the peer the primary owner. The bus answers 3 when another
  // connection has the name and 4 when this one already had it, so a repeated request gives false.
  return answer == 1;
}

namespace {

// Asks for the name without queueing, prints the bus's answer and holds the name until its input ends.
constexpr const char* kOwnerScript = R"(import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
answer = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                       GLib.Variant('(su)', (sys.argv[1], 4)), GLib.VariantType('(u)'), 0, -1, None)
print(answer.unpack()[0], flush=True)
sys.stdin.read()
)";

}  // namespace

ForeignOwner::ForeignOwner(const std::string& name) {
  const gchar* argv[] = {"/usr/bin/python3", "-c", kOwnerScript, name.c_str(), nullptr};
  GPid pid = 0;
  int output = -1;
  GError* error = nullptr;
  // GLib must not reap the child, or waitpid in end() would find nothing to wait for. The write
  // end of the child's input is kept in input_, which keeps the script running.
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, &input_, &output, nullptr, &error)) {
    throw std::runtime_error(errorText(error));
  }
  pid_ = pid;
  FILE* out = fdopen(output, "r");
  char line[16] = {};
  // Reading blocks until the script prints the bus's answer, so the name is settled when the
  // constructor returns. If the child dies before that, the read finds the end of the output and
  // owns_ is false.
  owns_ = std::fgets(line, sizeof line, out) != nullptr && std::string(line) == "1\n";
  std::fclose(out);
}

void ForeignOwner::end() {
  // Makes a second call harmless, such as the destructor's after a test has ended the process
  // itself.
  if (pid_ < 0) return;
  // Closing the pipe ends the script's read and lets it exit. It has to come before waitpid, which
  // would otherwise wait for a child that never leaves.
  close(input_);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

SignalRecorder::SignalRecorder() : context_(g_main_context_new()) {
  // GDBus delivers a subscription's signals on the context that is the thread's default at the
  // moment of subscribing, so it is pushed around that one call only.
  g_main_context_push_thread_default(context_);
  // The null arguments leave sender, interface, member and first argument open; only the object
  // path is filtered.
  subscription_ = g_dbus_connection_signal_subscribe(peer_.connection(), nullptr, nullptr, nullptr,
                                                     text(mpris::kObjectPath).c_str(), nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &SignalRecorder::onSignal, this,
                                                     nullptr);
  g_main_context_pop_thread_default(context_);
  // The match rule reaches the bus before the first call of the test.
  g_dbus_connection_flush_sync(peer_.connection(), nullptr, nullptr);
  // Flushing only sends the match rule. The bus handles a connection's messages in order, so the
  // reply to this later call shows that the rule is in force.
  GVariant* ping = g_dbus_connection_call_sync(peer_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (ping != nullptr) g_variant_unref(ping);
}

SignalRecorder::~SignalRecorder() {
  g_dbus_connection_signal_unsubscribe(peer_.connection(), subscription_);
  // Runs what is still queued for the context while the recorder it may point to exists.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

void SignalRecorder::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                              GVariant* parameters, gpointer data) {
  auto* self = static_cast<SignalRecorder*>(data);
  Signal signal;
  signal.member = member;
  if (signal.member == "PropertiesChanged") {
    const gchar* interface = nullptr;
    GVariantIter* changed = nullptr;
    // The interface name is borrowed, but the iterator is allocated and has to be freed below. The
    // null skips the list of invalidated properties.
    g_variant_get(parameters, "(&sa{sv}as)", &interface, &changed, nullptr);
    signal.changedInterface = interface;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(changed, "{&sv}", &key, &value)) {
      signal.changedNames.push_back(key);
      g_variant_unref(value);
    }
    g_variant_iter_free(changed);
  }
  gchar* printed = g_variant_print(parameters, TRUE);
  signal.parameters = printed;
  g_free(printed);
  self->received_.push_back(std::move(signal));
}

std::vector<Signal> SignalRecorder::settle() {
  // Any reply from the entry's connection comes after the signals it sent before.
  if (peer_.nameHasOwner(text(mpris::kBusName).c_str())) g_variant_unref(peer_.call("org.freedesktop.DBus.Peer", "Ping", nullptr));
  // The bus itself is asked too, which covers an entry that has already given up its name: signals
  // the bus relayed to this connection earlier arrive before this reply.
  GVariant* ping = g_dbus_connection_call_sync(peer_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (ping != nullptr) g_variant_unref(ping);
  // Never blocks: it dispatches what is ready and stops when nothing is left.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  // Leaves the list empty, so each call returns only the signals recorded since the one before.
  return std::exchange(received_, {});
}

}  // namespace tavrin::nowplaying_test
