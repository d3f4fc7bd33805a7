/*
 * Serves the now-playing state to the desktop as an MPRIS player on the session bus and sends the
 * desktop's key presses to the web UI. An update changes the shared state, then signals the change
 * over the open connection or opens one. A server thread answers calls from that same state
 * through Player, under the state's mutex. The controller's mutex is taken before the state's, and
 * the state's is not held while a connection is opened, signalled or closed. The self-test part
 * reads the entry back over a connection of its own.
 */
#include "now_playing/mpris.h"

#include <gio/gio.h>

#include <array>
#include <cstdio>
#include <exception>
#include <thread>

#include "context/Config.h"
#include "single_instance.h"
#include "webview/App.h"
#include "webview/DeepLink.h"
#include "GlibOwned.h"
#include "webview/Panic.h"

namespace tavrin::shell::now_playing::mpris {

namespace {

constexpr const char* kThreadName = "now-playing";
// Linux keeps at most 15 characters of a thread's name, and this one has exactly 15.
constexpr const char* kServerThreadName = "now-playing-bus";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kNotSupported = "org.freedesktop.DBus.Error.NotSupported";
constexpr const char* kOpensNoUri = "Tavrin opens no URI";
constexpr const char* kDaemonName = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
// RequestName flags with no bit set, so the request may wait behind another owner. The next two
// are the answers that start() accepts.
constexpr guint32 kQueue = 0;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kInQueue = 2;

constexpr std::string_view kCouldNotDeliver = "could not deliver the system's ";
constexpr const char* kCouldNotUpdate = "the system's media controls could not be updated: %s\n";
constexpr const char* kUnavailable =
    "the system's media controls are unavailable: %s could not be served on the session bus, or another process "
    "already owns that name: %s\n";
constexpr const char* kLost = "the system's media controls lost the session bus; they come back when it does\n";
constexpr const char* kQueued = "the entry waits in the name's queue and takes the name when its owner leaves";
constexpr std::string_view kRefused = "the session bus refused: ";
constexpr std::string_view kNoSessionBus = "no session bus: ";
constexpr std::string_view kNotPrimary = "the bus did not make this connection the name's primary owner";

// The Properties and Introspectable interfaces are ours on this path: GDBus would otherwise answer Set
// with InvalidArgs and describe the Properties interface twice.
constexpr const char* kStandardXml =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg type=\"s\" name=\"xml_data\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
    "      <arg type=\"v\" name=\"value\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"a{sv}\" name=\"properties\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
    "      <arg type=\"v\" name=\"value\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg type=\"s\" name=\"interface_name\"/>\n"
    "      <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
    "      <arg type=\"as\" name=\"invalidated_properties\"/>\n"
    "    </signal>\n"
    "  </interface>\n";

// The const annotation tells clients that the value does not change while the object exists, so
// they may cache it. Metadata and PlaybackStatus are written out without it, because notify()
// announces their changes.
#define TAVRIN_PROPERTY(name, type, access)                                                      \
  "    <property name=\"" name "\" type=\"" type "\" access=\"" access "\">\n"                    \
  "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"const\"/>\n" \
  "    </property>\n"
#define TAVRIN_CONST_PROPERTY(name, type) TAVRIN_PROPERTY(name, type, "read")

constexpr const char* kRootXml =
    "  <interface name=\"org.mpris.MediaPlayer2\">\n"
    "    <method name=\"Raise\"/>\n"
    "    <method name=\"Quit\"/>\n"
    TAVRIN_CONST_PROPERTY("CanQuit", "b")
    TAVRIN_CONST_PROPERTY("CanRaise", "b")
    TAVRIN_CONST_PROPERTY("DesktopEntry", "s")
    TAVRIN_CONST_PROPERTY("HasTrackList", "b")
    TAVRIN_CONST_PROPERTY("Identity", "s")
    TAVRIN_CONST_PROPERTY("SupportedMimeTypes", "as")
    TAVRIN_CONST_PROPERTY("SupportedUriSchemes", "as")
    "  </interface>\n";

// Position is marked false because it moves on without a signal: clients read it when they need it
// and learn of jumps from Seeked. Rate and Volume are declared writable, and onPropertiesCall()
// accepts a write to them without storing it.
constexpr const char* kPlayerXml =
    "  <interface name=\"org.mpris.MediaPlayer2.Player\">\n"
    "    <method name=\"Next\"/>\n"
    "    <method name=\"Previous\"/>\n"
    "    <method name=\"Pause\"/>\n"
    "    <method name=\"PlayPause\"/>\n"
    "    <method name=\"Stop\"/>\n"
    "    <method name=\"Play\"/>\n"
    "    <method name=\"Seek\">\n"
    "      <arg type=\"x\" name=\"_offset\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"SetPosition\">\n"
    "      <arg type=\"o\" name=\"_track_id\" direction=\"in\"/>\n"
    "      <arg type=\"x\" name=\"_position\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"OpenUri\">\n"
    "      <arg type=\"s\" name=\"_uri\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"Seeked\">\n"
    "      <arg type=\"x\" name=\"position\"/>\n"
    "    </signal>\n"
    TAVRIN_CONST_PROPERTY("CanControl", "b")
    TAVRIN_CONST_PROPERTY("CanGoNext", "b")
    TAVRIN_CONST_PROPERTY("CanGoPrevious", "b")
    TAVRIN_CONST_PROPERTY("CanPause", "b")
    TAVRIN_CONST_PROPERTY("CanPlay", "b")
    TAVRIN_CONST_PROPERTY("CanSeek", "b")
    TAVRIN_CONST_PROPERTY("MaximumRate", "d")
    "    <property name=\"Metadata\" type=\"a{sv}\" access=\"read\"/>\n"
    TAVRIN_CONST_PROPERTY("MinimumRate", "d")
    "    <property name=\"PlaybackStatus\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Position\" type=\"x\" access=\"read\">\n"
    "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
    "    </property>\n"
    TAVRIN_PROPERTY("Rate", "d", "readwrite")
    TAVRIN_PROPERTY("Volume", "d", "readwrite")
    "  </interface>\n";

#undef TAVRIN_CONST_PROPERTY
#undef TAVRIN_PROPERTY

constexpr const char* kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// Joins the same fragments as nodeInfo() does, so what clients are told and what is registered
// cannot drift apart.
const std::string& introspectionXml() {
  static const std::string xml =
      std::string(kDoctype) + "<node>\n" + kStandardXml + kRootXml + kPlayerXml + "</node>\n";
  return xml;
}

// Parsed on first use and kept for the life of the process, because the registrations use
// interface descriptions that point into it.
GDBusNodeInfo* nodeInfo() {
  static GDBusNodeInfo* info = [] {
    std::string xml = std::string("<node>\n") + kStandardXml + kRootXml + kPlayerXml + "</node>\n";
    return g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  }();
  return info;
}

GDBusInterfaceInfo* interfaceInfo(std::string_view name) {
  return g_dbus_node_info_lookup_interface(nodeInfo(), std::string(name).c_str());
}

// The property names of each interface, in the order GetAll lists them.
constexpr std::array<const char*, 7> kRootProperties = {"CanQuit",      "CanRaise",           "DesktopEntry",
                                                        "HasTrackList", "Identity",           "SupportedMimeTypes",
                                                        "SupportedUriSchemes"};
// Each name must be one that playerProperty() answers, since GetAll adds the value without a null
// check. A property left out here is missing from GetAll even if Get answers it.
constexpr std::array<const char*, 13> kPlayerProperties = {
    "CanControl",  "CanGoNext", "CanGoPrevious",  "CanPause", "CanPlay", "CanSeek", "MaximumRate",
    "Metadata",    "MinimumRate", "PlaybackStatus", "Position", "Rate",    "Volume"};

GVariant* emptyTextList() { return g_variant_new_strv(nullptr, 0); }

// The deep-link handler's entry is the one desktop file this program writes.
const std::string& desktopEntry() {
  // Worked out once. DesktopEntry wants the file's base name, so player.desktop would be given as
  // player; a name without the suffix stays whole.
  static const std::string name = [] {
    std::string file = webview::deepLinkDesktopFile(std::string(context::kIdentifier));
    constexpr std::string_view suffix = ".desktop";
    if (file.ends_with(suffix)) file.resize(file.size() - suffix.size());
    return file;
  }();
  return name;
}

// A floating value, or null for a name the interface does not have.
GVariant* rootProperty(std::string_view name) {
  if (name == "CanQuit" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
  if (name == "CanRaise") return g_variant_new_boolean(TRUE);
  if (name == "Identity") return g_variant_new_string(context::kProductName.data());
  if (name == "DesktopEntry") return g_variant_new_string(desktopEntry().c_str());
  if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return emptyTextList();
  return nullptr;
}

// Null means that the interface has no such property. Status, metadata and position each take the
// state's mutex themselves, so the caller must not hold it.
GVariant* playerProperty(const Player& player, std::string_view name) {
  if (name == "PlaybackStatus") return g_variant_new_string(player.playback_status().c_str());
  if (name == "Metadata") return player.metadata();
  if (name == "Position") return g_variant_new_int64(player.position());
  if (name == "Rate" || name == "Volume" || name == "MinimumRate" || name == "MaximumRate")
    return g_variant_new_double(1.0);
  // Next is off while Previous is on, because a Previous press is used as restart.
  if (name == "CanGoNext" || name == "CanSeek") return g_variant_new_boolean(FALSE);
  if (name == "CanGoPrevious" || name == "CanPlay" || name == "CanPause" || name == "CanControl")
    return g_variant_new_boolean(TRUE);
  return nullptr;
}

// A format may use fewer than two %s: printf ignores arguments that are left over, which is how
// kLost can be passed with an empty text.
void writeLine(const char* format, const char* first, const char* second = "") {
  std::fprintf(stderr, format, first, second);
  std::fflush(stderr);
}

void nameThread(const char* name) { webview::nameThisThread(name); }

}  // namespace

// ---- The objects.

void Root::raise() const {
  if (app_ != nullptr) single_instance::focus(*app_);
}

GVariant* Player::metadata() const {
  std::lock_guard lock(state_->mutex);
  return state_->state.metadata();
}

// The clock is read after the mutex is taken, as in update_now(), so the time is not older than
// the update it is measured against.
int64_t Player::position() const {
  std::lock_guard lock(state_->mutex);
  return state_->state.position(mpris_state::Clock::now());
}

std::string Player::playback_status() const {
  std::lock_guard lock(state_->mutex);
  return std::string(state_->state.playback_status());
}

// Keeps one failure reporter per command, at the command's own index in kCommands. Its text
// begins, for example, "could not deliver the system's pause press: ".
Player::Player(webview::App* app, std::shared_ptr<SharedState> state)
    : app_(app), state_(std::move(state)), undelivered_(std::make_shared<decltype(undelivered_)::element_type>()) {
  for (size_t i = 0; i < command::kCommands.size(); i++) {
    (*undelivered_)[i] = std::make_unique<RepeatedFailure>(std::string(kCouldNotDeliver) +
                                                           std::string(command::kCommands[i].word) + " press: ");
  }
}

// Sends the command to the main window as an event; a null app counts as a failed delivery. The
// failure goes to the reporter of that one command, which keeps trouble with one button apart from
// the others. Called from the bus callbacks, so normally on the server thread.
void Player::press(command::Command pressed) const {
  std::optional<std::string> failure =
      app_ == nullptr ? std::optional<std::string>("the application is not running")
                      : app_->emitPacedTo(context::kMainWindowLabel, command::kEvent, command::payload(pressed));
  if (!failure) return;
  for (size_t i = 0; i < command::kCommands.size(); i++) {
    if (command::kCommands[i].command == pressed) (*undelivered_)[i]->report(*failure);
  }
}

// ---- The served entry.

namespace {

// Its address is the user data of the registrations, so it must stay in place until they are
// removed and queued calls are done.
struct Objects {
  Root root;
  Player player;
};

// A null value stands for the empty tuple. Replying also uses up the invocation, so each call must
// be answered exactly once.
void returnEmpty(GDBusMethodInvocation* invocation) { g_dbus_method_invocation_return_value(invocation, nullptr); }

// Quit is answered but does nothing, in line with CanQuit being false. GDBus itself turns away
// methods that the XML does not list.
void onRootCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
  auto* objects = static_cast<Objects*>(data);
  if (g_strcmp0(method, "Raise") == 0) objects->root.raise();
  returnEmpty(invocation);
}

// Maps the player's methods to commands for the web UI. An empty reply says only that the call was
// taken: a failed delivery is reported by press(), not to the caller.
void onPlayerCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* objects = static_cast<Objects*>(data);
  std::string_view name = method;
  if (name == "OpenUri") {
    return g_dbus_method_invocation_return_dbus_error(invocation, kNotSupported, kOpensNoUri);
  }
  if (name == "Play") objects->player.press(command::Command::Play);
  if (name == "Pause") objects->player.press(command::Command::Pause);
  if (name == "PlayPause") objects->player.press(command::Command::Toggle);
  if (name == "Previous") objects->player.press(command::Command::Restart);
  if (name == "Stop") objects->player.press(command::Command::Stop);
  // Next, Seek and SetPosition do nothing: the entry cannot go next or seek.
  returnEmpty(invocation);
}

// The value, or none; `known` tells an unknown interface from an unknown property.
glib::Variant propertyOf(const Objects& objects, std::string_view interface, std::string_view name, bool& known) {
  // Only the two MPRIS interfaces have properties here. The Properties and Introspectable
  // interfaces are served too, but asking for a property on them counts as an unknown interface.
  known = true;
  if (interface == kRootInterface) return glib::Variant(rootProperty(name));
  if (interface == kPlayerInterface) return glib::Variant(playerProperty(objects.player, name));
  known = false;
  return {};
}

// A name a caller sent, as an error message names it: any client may send one of many megabytes, which the
// reply would copy whole; past kEchoedCharacters it is cut, and says so.
constexpr size_t kEchoedCharacters = 256;
std::string echoed(std::string_view name) {
  // A character is at most 4 bytes: more than this many can only be cut.
  const bool longer = name.size() > 4 * kEchoedCharacters;
  // 256 characters take at most 1024 bytes and the slice is 1028, so a character split by the
  // slice lies past the last one kept. A name of 300 ASCII letters is not longer by bytes, but the
  // walk stops at 256 with text left, so it is cut as well.
  std::string text = mpris_state::bus_text(name.substr(0, 4 * kEchoedCharacters + 4));
  // g_utf8_next_char trusts the lead byte and the slice can end inside a character, so the walk
  // runs over the result of bus_text() and not over the raw slice.
  const char* end = text.c_str();
  size_t characters = 0;
  while (*end != '\0' && characters < kEchoedCharacters) end = g_utf8_next_char(end), ++characters;
  if (!longer && *end == '\0') return text;
  text.resize(static_cast<size_t>(end - text.c_str()));
  return text + "\u2026";
}

void returnUnknownInterface(GDBusMethodInvocation* invocation, const char* interface) {
  g_dbus_method_invocation_return_dbus_error(
      invocation, kUnknownInterface,
      ("no interface " + echoed(interface) + " at " + std::string(kObjectPath)).c_str());
}

// Handles Get and GetAll by name and takes what remains as Set. GDBus has already checked the
// method and its argument types against the XML, so the format strings below fit.
void onPropertiesCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* objects = static_cast<Objects*>(data);
  std::string_view name = method;
  const gchar* interface = nullptr;
  const gchar* property = nullptr;
  if (name == "Get") {
    // The &s pointers borrow from the parameters, which live as long as the invocation, so they
    // must not be used after the reply.
    g_variant_get(parameters, "(&s&s)", &interface, &property);
    bool known = false;
    const glib::Variant value = propertyOf(*objects, interface, property, known);
    if (!known) return returnUnknownInterface(invocation, interface);
    if (!value) {
      const std::string message =
          "no property " + echoed(property) + " on " + echoed(interface);
      return g_dbus_method_invocation_return_dbus_error(invocation, kUnknownProperty, message.c_str());
    }
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  }
  if (name == "GetAll") {
    g_variant_get(parameters, "(&s)", &interface);
    std::string_view which = interface;
    const char* const* names = nullptr;
    size_t count = 0;
    if (which == kRootInterface) {
      names = kRootProperties.data();
      count = kRootProperties.size();
    } else if (which == kPlayerInterface) {
      names = kPlayerProperties.data();
      count = kPlayerProperties.size();
    } else {
      return returnUnknownInterface(invocation, interface);
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (size_t i = 0; i < count; ++i) {
      bool known = false;
      const glib::Variant value = propertyOf(*objects, which, names[i], known);
      g_variant_builder_add(&builder, "{sv}", names[i], value.get());
    }
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &builder));
  }
  // Set: nothing is ever changed from the bus.
  GVariant* given = nullptr;
  // Unlike the two names, v gives a reference of its own, which each path below has to release.
  g_variant_get(parameters, "(&s&sv)", &interface, &property, &given);
  if (std::string_view(interface) == kPlayerInterface &&
      (std::string_view(property) == "Volume" || std::string_view(property) == "Rate")) {
    // Writable, but this player plays at one rate and one volume: the write is taken and changes nothing,
    // except that a rate of 0 asks for a pause.
    const bool isDouble = g_variant_is_of_type(given, G_VARIANT_TYPE_DOUBLE);
    // The type is checked first because g_variant_get_double accepts nothing but a double. Rate
    // 0.0 gives a pause; Rate 1.5 or Volume 0.0 changes nothing.
    const bool pause = isDouble && std::string_view(property) == "Rate" && g_variant_get_double(given) == 0.0;
    g_variant_unref(given);
    if (!isDouble) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, kInvalidArgs, ("the property " + echoed(property) + " is of type d").c_str());
    }
    if (pause) objects->player.press(command::Command::Pause);
    return returnEmpty(invocation);
  }
  g_variant_unref(given);
  bool known = false;
  // Only whether a value exists matters here, to tell a read-only property such as CanPlay from
  // one that does not exist. Both get the same error name and differ in the message.
  const bool readable = static_cast<bool>(propertyOf(*objects, interface, property, known));
  if (!known) return returnUnknownInterface(invocation, interface);
  // The names come from the caller and go back in the reply, which every client must be able to read.
  const std::string named = echoed(property);
  const std::string on = echoed(interface);
  std::string message = !readable ? "no property " + named + " on " + on
                                         : "the property " + named + " of " + on + " is read-only";
  g_dbus_method_invocation_return_dbus_error(invocation, kUnknownProperty, message.c_str());
}

void onIntrospectCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", introspectionXml().c_str()));
}

// The null slots are the property getter and setter: reads and writes of properties reach
// onPropertiesCall() as plain method calls.
const GDBusInterfaceVTable kRootTable = {onRootCall, nullptr, nullptr, {}};
const GDBusInterfaceVTable kPlayerTable = {onPlayerCall, nullptr, nullptr, {}};
const GDBusInterfaceVTable kPropertiesTable = {onPropertiesCall, nullptr, nullptr, {}};
const GDBusInterfaceVTable kIntrospectTable = {onIntrospectCall, nullptr, nullptr, {}};

std::string takeError(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A private connection to the session bus: a clear can close it without touching anyone else's.
GDBusConnection* connectPrivately(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (address == nullptr) return nullptr;
  // g_bus_get_sync would hand out the connection shared by the whole process, which by default
  // also ends the process when the bus closes. This one leaves exit-on-close off, so update_now()
  // can notice the loss and connect again. The message bus flag makes GDBus register with the bus
  // by sending Hello.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return connection;
}

void closeConnection(GDBusConnection* connection) {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

// One served entry: the connection, four registered interfaces, the bus name and the thread that
// runs the callbacks. open() and the destructor both block on the bus. The destructor joins the
// server thread, so it must not run on that thread.
class Served {
 public:
  // Connects, registers both objects and acquires the bus name; the error text of the first step that failed.
  static std::variant<ServedEntry, std::string> open(webview::App* app, std::shared_ptr<SharedState> state) {
    // Owned before start() runs, so that a start that fails halfway is undone by the destructor,
    // which skips the stages not reached.
    ServedEntry served(new Served(app, std::move(state)));
    if (auto error = served->start()) return *error;
    return served;
  }

  ~Served() {
    if (connection_ != nullptr) {
      // Released first, so that the name is gone when the clear returns.
      if (owner_) {
        // owner_ is also set while the entry only waits in the queue, and ReleaseName then
        // withdraws it. A failure is ignored, because closing the connection gives the name up
        // anyway.
        GVariant* reply =
            g_dbus_connection_call_sync(connection_, kDaemonName, kDaemonPath, kDaemonName, "ReleaseName",
                                        g_variant_new("(s)", std::string(kBusName).c_str()), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
      // After this no new call comes in from the bus, while the loop still runs and can finish the
      // one in hand.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    }
    if (server_.joinable()) {
      // Quit from inside the loop: a quit before the loop started running would be lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      server_.join();
    }
    if (connection_ != nullptr) {
      // Done after the join, so that no callback is running on the server thread while the objects
      // are taken off. An id of 0 is a registration that failed or was not tried.
      for (guint id : registrations_) {
        if (id != 0) g_dbus_connection_unregister_object(connection_, id);
      }
      g_object_unref(connection_);
    }
    // Calls that were queued before the close still find their objects.
    g_main_context_push_thread_default(context_);
    // FALSE keeps this from blocking: it runs what is ready, on this thread, until nothing is
    // left. objects_ is still alive, as members are destroyed after this body.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GDBusConnection* connection() const { return connection_; }
  // Whether the name had another owner when it was asked for.
  bool queued() const { return queued_; }
  // Whether the bus went away under the connection.
  bool closed() const { return g_dbus_connection_is_closed(connection_) != FALSE; }
  // Index 1 is the player's place in the list that start() registers; keep the two in step. Null
  // if that registration did not succeed.
  const Player* player() const { return registrations_[1] != 0 ? &objects_.player : nullptr; }

 private:
  Served(webview::App* app, std::shared_ptr<SharedState> state)
      : objects_{Root(app), Player(app, std::move(state))},
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {}

  // The order matters: the objects are registered and the thread is started before the name is
  // asked for, so a client that sees the name appear finds something to call. The first step that
  // fails gives its text and leaves the clearing up to the destructor.
  std::optional<std::string> start() {
    GError* error = nullptr;
    connection_ = connectPrivately(&error);
    if (connection_ == nullptr) return takeError(error);

    // Calls are dispatched in the context that is the thread's default at registration.
    g_main_context_push_thread_default(context_);
    struct Registration {
      std::string_view interface;
      const GDBusInterfaceVTable* table;
    };
    const std::array<Registration, 4> all = {{{kRootInterface, &kRootTable},
                                              {kPlayerInterface, &kPlayerTable},
                                              {kPropertiesInterface, &kPropertiesTable},
                                              {kIntrospectableInterface, &kIntrospectTable}}};
    std::optional<std::string> failure;
    for (size_t i = 0; i < all.size() && !failure; ++i) {
      registrations_[i] = g_dbus_connection_register_object(connection_, std::string(kObjectPath).c_str(),
                                                            interfaceInfo(all[i].interface), all[i].table,
                                                            &objects_, nullptr, &error);
      if (registrations_[i] == 0) failure = takeError(error);
    }
    g_main_context_pop_thread_default(context_);
    if (failure) return failure;

    // The loop runs context_, where the registrations above deliver their calls. As the thread's
    // default, it also receives asynchronous GLib work that a callback starts.
    server_ = std::thread([this] {
      nameThread(kServerThreadName);
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });

    // Queued behind another owner, the bus hands the name over as soon as that owner leaves.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kDaemonName, kDaemonPath, kDaemonName, "RequestName",
        g_variant_new("(su)", std::string(kBusName).c_str(), kQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return takeError(error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // 1 means that the name is ours and 2 that the request is queued; both keep the entry. Another
    // answer is an error, and its number goes into the message.
    if (answer != kPrimaryOwner && answer != kInQueue) {
      return std::string(kNotPrimary) + " (RequestName answered " + std::to_string(answer) + ")";
    }
    owner_ = true;
    queued_ = answer == kInQueue;
    return std::nullopt;
  }

  Objects objects_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::array<guint, 4> registrations_{};
  bool owner_ = false;
  bool queued_ = false;
  std::thread server_;
};

void ServedDeleter::operator()(Served* served) const { delete served; }

bool closed(const Served& served) { return served.closed(); }

std::variant<ServedEntry, std::string> serve(webview::App* app, std::shared_ptr<SharedState> state) {
  return Served::open(app, std::move(state));
}

// ---- The controller.

Controller::Controller() : state(std::make_shared<SharedState>()) {}
Controller::~Controller() = default;

Controller& controller() {
  // Never destroyed: exit paths clear it before the process ends, and threads may still reach it.
  static Controller* instance = new Controller();
  return *instance;
}

namespace {

// Sends one signal to whichever clients listen, since the destination is null. No error text means
// that the signal was written out, not that a client received it.
std::optional<std::string> emit(GDBusConnection* connection, const char* interface, const char* member,
                                GVariant* parameters) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection, nullptr, std::string(kObjectPath).c_str(), interface, member,
                                     parameters, &error)) {
    return takeError(error);
  }
  // Each signal leaves before the next one is made.
  if (!g_dbus_connection_flush_sync(connection, nullptr, &error)) return takeError(error);
  return std::nullopt;
}

// Carries one property with its new value; the last null stands for an empty list of invalidated
// names.
GVariant* propertiesChanged(const char* property, GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", property, value);
  return g_variant_new("(sa{sv}as)", std::string(kPlayerInterface).c_str(), &changed, nullptr);
}

}  // namespace

// Sends up to three signals, in the order metadata, status, seek, and stops at the first that
// fails. Metadata and status are read afresh through Player, so the caller must not hold the
// state's mutex.
std::optional<std::string> notify(Served& connection, const Changes& changes) {
  const Player* player = connection.player();
  if (player == nullptr) return "no object serves " + std::string(kPlayerInterface) + " at " + std::string(kObjectPath);
  const std::string properties(kPropertiesInterface);
  if (changes.title_changed) {
    GVariant* metadata = player->metadata();
    auto error = emit(connection.connection(), properties.c_str(), "PropertiesChanged",
                      propertiesChanged("Metadata", metadata));
    g_variant_unref(metadata);
    if (error) return error;
  }
  if (changes.status_changed) {
    std::string status = player->playback_status();
    if (auto error = emit(connection.connection(), properties.c_str(), "PropertiesChanged",
                          propertiesChanged("PlaybackStatus", g_variant_new_string(status.c_str())))) {
      return error;
    }
  }
  if (changes.seeked) {
    if (auto error = emit(connection.connection(), std::string(kPlayerInterface).c_str(), "Seeked",
                          g_variant_new("(x)", static_cast<gint64>(*changes.seeked)))) {
      return error;
    }
  }
  return std::nullopt;
}

// Applies the update, then signals it over the open connection or tries to open one. If the very
// first attempt failed, later updates only change the state; after a loss they keep trying
// quietly. The controller's mutex is held throughout, so updates and clears run one after another.
void update_now(Controller& controller, webview::App* app, const Update& update) {
  std::lock_guard lock(controller.mutex);
  Changes changes;
  {
    // Held only for the change itself: notify() and the server thread take this mutex through
    // Player.
    std::lock_guard stateLock(controller.state->mutex);
    changes = controller.state->state.apply(update, mpris_state::Clock::now());
  }
  if (controller.connection && closed(*controller.connection)) {
    // Said once; every later update tries the bus again until it answers.
    controller.connection.reset();
    // Makes a failed reconnect return silently, before unavailable is set, which would end the
    // attempts.
    controller.lost = true;
    writeLine(kLost, "");
  }
  if (controller.connection) {
    if (auto error = notify(*controller.connection, changes)) writeLine(kCouldNotUpdate, error->c_str());
    return;
  }
  // Set when a first connect failed: no more attempts and no more lines until clear_now() resets
  // it.
  if (controller.unavailable) return;
  auto opened = serve(app, controller.state);
  if (auto* error = std::get_if<std::string>(&opened)) {
    if (controller.lost) return;
    controller.unavailable = true;
    writeLine(kUnavailable, std::string(kBusName).c_str(), error->c_str());
    return;
  }
  // The objects already answer from the updated state: nothing to signal for this update.
  controller.connection = std::move(std::get<ServedEntry>(opened));
  controller.lost = false;
  // Being queued is no failure: the connection is kept, the name may still come, and only a line
  // is written.
  if (controller.connection->queued()) writeLine(kUnavailable, std::string(kBusName).c_str(), kQueued);
}

void clear_now(Controller& controller) {
  std::lock_guard lock(controller.mutex);
  // Runs the destructor of Served, which joins the server thread. A callback there may be waiting
  // for the state's mutex, so that mutex is taken only afterwards.
  controller.connection.reset();
  // After a clear, the next update tries the bus again even if an earlier attempt failed.
  controller.unavailable = false;
  controller.lost = false;
  if (controller.artwork) controller.artwork->remove();
  std::lock_guard stateLock(controller.state->mutex);
  // The value is replaced, not the SharedState around it, whose pointer serve() hands to the next
  // Player.
  controller.state->state = mpris_state::State{};
}

void clear_now() { clear_now(controller()); }

// ---- The self-test's view from outside.

webview::Json SelfTestReport::toJson() const {
  webview::Json json = webview::Json::object();
  json["detail"] = detail;
  json["hasArtwork"] = hasArtwork;
  // Null says that nothing was read, which differs from false; title below does the same for a
  // missing title.
  json["isPlaying"] = isPlaying ? webview::Json(*isPlaying) : webview::Json(nullptr);
  json["isShown"] = isShown;
  json["system"] = system;
  json["title"] = title ? webview::Json(*title) : webview::Json(nullptr);
  return json;
}

SelfTestReport unowned() {
  SelfTestReport report;
  report.detail = std::string(kBusName) + " has no owner";
  report.system = "mpris";
  return report;
}

std::string describe(const GError* error) {
  return std::string(kRefused) + (error != nullptr ? error->message : "unknown error");
}

namespace {

std::string describeTaken(GError* error) {
  std::string text = describe(error);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Whether the bus name has an owner, or the refusal.
std::variant<bool, std::string> hasOwner(GDBusConnection* connection) {
  // Asks the bus daemon and not the owner, so an owner that does not answer cannot hold this up.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kDaemonName, kDaemonPath, kDaemonName, "NameHasOwner",
                                                g_variant_new("(s)", std::string(kBusName).c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return describeTaken(error);
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// One property of the player interface, unboxed; null with the error set when the read failed or the
// value is not of the type asked for.
GVariant* readProperty(GDBusConnection* connection, const char* property, const GVariantType* type, GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, std::string(kBusName).c_str(), std::string(kObjectPath).c_str(),
      std::string(kPropertiesInterface).c_str(), "Get",
      g_variant_new("(ss)", std::string(kPlayerInterface).c_str(), property), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (!g_variant_is_of_type(value, type)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s is of type %s", property,
                g_variant_get_type_string(value));
    g_variant_unref(value);
    return nullptr;
  }
  return value;
}

std::variant<SelfTestReport, std::string> readOwned(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* status = readProperty(connection, "PlaybackStatus", G_VARIANT_TYPE_STRING, &error);
  // Each read runs only if the one before succeeded. That keeps error from being set twice and
  // leaves canGoNext null if one of the three failed.
  GVariant* metadata = status ? readProperty(connection, "Metadata", G_VARIANT_TYPE("a{sv}"), &error) : nullptr;
  GVariant* canGoNext = metadata ? readProperty(connection, "CanGoNext", G_VARIANT_TYPE_BOOLEAN, &error) : nullptr;
  if (canGoNext == nullptr) {
    if (status) g_variant_unref(status);
    if (metadata) g_variant_unref(metadata);
    // The owner may have left since the first check. Asking again tells that, which is a normal
    // report, from an owner that answers badly, which is an error.
    auto owned = hasOwner(connection);
    if (auto* refusal = std::get_if<std::string>(&owned)) {
      g_error_free(error);
      return *refusal;
    }
    if (!std::get<bool>(owned)) {
      g_error_free(error);
      return unowned();
    }
    return describeTaken(error);
  }
  std::string statusText = g_variant_get_string(status, nullptr);
  bool next = g_variant_get_boolean(canGoNext) != FALSE;
  SelfTestReport report;
  report.system = "mpris";
  report.detail = std::string(kBusName) + " is owned: PlaybackStatus " + statusText + ", CanGoNext " +
                  (next ? "true" : "false");
  const gchar* text = nullptr;
  // The text is borrowed from metadata, which must not be released before this. Without a title
  // the field stays unset.
  if (g_variant_lookup(metadata, "xesam:title", "&s", &text)) report.title = text;
  const gchar* art = nullptr;
  if (g_variant_lookup(metadata, "mpris:artUrl", "&s", &art)) report.hasArtwork = g_str_has_prefix(art, "file://");
  report.isPlaying = statusText == "Playing";
  // This program's player answers CanGoNext with false, so a title together with true does not
  // count as shown.
  report.isShown = report.title.has_value() && !next;
  g_variant_unref(status);
  g_variant_unref(metadata);
  g_variant_unref(canGoNext);
  return report;
}

}  // namespace

// Looks at the entry as an outside client does: it uses neither the controller nor its locks, and
// reports on whoever owns the name. The three outcomes meet before the one close at the end.
std::variant<SelfTestReport, std::string> read_now() {
  GError* error = nullptr;
  GDBusConnection* connection = connectPrivately(&error);
  if (connection == nullptr) return std::string(kNoSessionBus) + takeError(error);
  std::variant<SelfTestReport, std::string> answer;
  auto owned = hasOwner(connection);
  if (auto* refusal = std::get_if<std::string>(&owned)) {
    answer = *refusal;
  } else if (!std::get<bool>(owned)) {
    answer = unowned();
  } else {
    answer = readOwned(connection);
  }
  closeConnection(connection);
  return answer;
}

// Sends a real Previous call over the bus, which reaches press() as Restart if this program owns
// the name. Success means that the call was answered, not that the web UI got the event.
std::optional<std::string> press_previous_now() {
  GError* error = nullptr;
  GDBusConnection* connection = connectPrivately(&error);
  if (connection == nullptr) return describeTaken(error);
  GVariant* reply = g_dbus_connection_call_sync(connection, std::string(kBusName).c_str(),
                                                std::string(kObjectPath).c_str(), std::string(kPlayerInterface).c_str(),
                                                "Previous", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                &error);
  closeConnection(connection);
  if (reply == nullptr) return describeTaken(error);
  g_variant_unref(reply);
  return std::nullopt;
}

// ---- Operation threads.

std::optional<std::string> off_runtime(const std::function<void()>& operation) {
  // A plain bool is enough: the worker writes it, and this thread reads it only after the join.
  bool panicked = false;
  try {
    std::thread worker([&] {
      nameThread(kThreadName);
      // An exception that left the thread's function would end the process through std::terminate,
      // so it becomes a flag.
      try {
        operation();
      } catch (...) {
        panicked = true;
      }
    });
    // Waiting here is what lets the worker use the locals by reference.
    worker.join();
  } catch (const std::system_error& e) {
    // std::thread throws this when the system cannot start another thread; the operation has not
    // run then.
    return std::string(kThreadNotStarted) + e.what();
  }
  if (panicked) return std::string(kThreadPanicked);
  return std::nullopt;
}

// Blocks until the operation is done. The answer covers only a thread that did not start or was
// ended by an exception; bus failures go to standard error from update_now().
std::optional<std::string> update(webview::App* app, std::string title, bool playing, double seconds) {
  Update update{std::move(title), seconds, playing};
  return off_runtime([&] { update_now(controller(), app, update); });
}

}  // namespace tavrin::shell::now_playing::mpris
