// The AT-SPI adapter: a private connection to the session bus watches org.a11y.Status; while accessibility
// or a screen reader is enabled, a connection to the accessibility bus serves the nodes of the last tree
// updates as AT-SPI objects under /org/a11y/atspi/accessible, the application registered with the registry.
// All D-Bus work runs on the adapter's own thread and main context; `updateIfActive` merges on the caller's
// thread under the adapter's mutex and emits the change signals from there (GDBus connections are
// thread-safe).

#include <tavrin/a11y/Adapter.h>

#include "AtspiRoles.h"
#include "GlibOwned.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin::a11y {
namespace {

// Prefix of the served objects: node 42 lives at this path plus "/42". pathOf builds these paths,
// nodeOf and targetOf take them apart again, so a change of layout has to be made on both sides.
constexpr const char* kAccessiblePrefix = "/org/a11y/atspi/accessible";
// The application object. Its last segment, "root", is the name targetOf recognises as the
// application; the tree's own root node has a numeric path and appears as the application's child.
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Sent with an empty bus name to say "no object", because an object path on D-Bus may not be an
// empty string.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
// Limit for one bus call, in milliseconds. The synchronous calls block the adapter's thread, and
// the destructor joins that thread, so destruction may have to wait this long for a call under
// way.
constexpr int kCallTimeoutMs = 10000;

// GDBus checks incoming calls and the returned values against this description. The g_variant
// format strings in the handlers below therefore have to agree with the argument types here: a
// method changed in one place must be changed in the other.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.a11y.atspi.Accessible">
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="Parent" type="(so)" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
    <property name="Locale" type="s" access="read"/>
    <property name="AccessibleId" type="s" access="read"/>
    <method name="GetChildAtIndex"><arg direction="in" type="i"/><arg direction="out" type="(so)"/></method>
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetIndexInParent"><arg direction="out" type="i"/></method>
    <method name="GetRelationSet"><arg direction="out" type="a(ua(so))"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetRoleName"><arg direction="out" type="s"/></method>
    <method name="GetLocalizedRoleName"><arg direction="out" type="s"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
    <method name="GetApplication"><arg direction="out" type="(so)"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
  </interface>
  <interface name="org.a11y.atspi.Application">
    <property name="ToolkitName" type="s" access="read"/>
    <property name="Version" type="s" access="read"/>
    <property name="AtspiVersion" type="s" access="read"/>
    <property name="Id" type="i" access="readwrite"/>
    <method name="GetLocale"><arg direction="in" type="u"/><arg direction="out" type="s"/></method>
    <method name="GetApplicationBusAddress"><arg direction="out" type="s"/></method>
  </interface>
  <interface name="org.a11y.atspi.Component">
    <method name="Contains">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="b"/>
    </method>
    <method name="GetAccessibleAtPoint">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="(so)"/>
    </method>
    <method name="GetExtents"><arg direction="in" type="u"/><arg direction="out" type="(iiii)"/></method>
    <method name="GetPosition">
      <arg direction="in" type="u"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
    </method>
    <method name="GetSize"><arg direction="out" type="i"/><arg direction="out" type="i"/></method>
    <method name="GetLayer"><arg direction="out" type="u"/></method>
    <method name="GetMDIZOrder"><arg direction="out" type="n"/></method>
    <method name="GrabFocus"><arg direction="out" type="b"/></method>
    <method name="GetAlpha"><arg direction="out" type="d"/></method>
    <method name="ScrollTo"><arg direction="in" type="u"/><arg direction="out" type="b"/></method>
  </interface>
  <interface name="org.a11y.atspi.Action">
    <property name="NActions" type="i" access="read"/>
    <method name="GetDescription"><arg direction="in" type="i"/><arg direction="out" type="s"/></method>
    <method name="GetName"><arg direction="in" type="i"/><arg direction="out" type="s"/></method>
    <method name="GetLocalizedName"><arg direction="in" type="i"/><arg direction="out" type="s"/></method>
    <method name="GetKeyBinding"><arg direction="in" type="i"/><arg direction="out" type="s"/></method>
    <method name="GetActions"><arg direction="out" type="a(sss)"/></method>
    <method name="DoAction"><arg direction="in" type="i"/><arg direction="out" type="b"/></method>
  </interface>
  <interface name="org.a11y.atspi.Cache">
    <method name="GetItems"><arg direction="out" type="a((so)(so)(so)iiassusau)"/></method>
  </interface>
  <interface name="org.a11y.atspi.Value">
    <property name="MinimumValue" type="d" access="read"/>
    <property name="MaximumValue" type="d" access="read"/>
    <property name="MinimumIncrement" type="d" access="read"/>
    <property name="CurrentValue" type="d" access="readwrite"/>
    <property name="Text" type="s" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Text">
    <property name="CharacterCount" type="i" access="read"/>
    <property name="CaretOffset" type="i" access="read"/>
    <method name="GetText">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="out" type="s"/>
    </method>
    <method name="GetCharacterAtOffset"><arg direction="in" type="i"/><arg direction="out" type="i"/></method>
    <method name="GetStringAtOffset">
      <arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="s"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
    </method>
    <method name="GetTextAtOffset">
      <arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="s"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
    </method>
    <method name="GetAttributes">
      <arg direction="in" type="i"/>
      <arg direction="out" type="a{ss}"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
    </method>
    <method name="GetAttributeRun">
      <arg direction="in" type="i"/><arg direction="in" type="b"/>
      <arg direction="out" type="a{ss}"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
    </method>
    <method name="GetDefaultAttributes"><arg direction="out" type="a{ss}"/></method>
    <method name="GetDefaultAttributeSet"><arg direction="out" type="a{ss}"/></method>
    <method name="GetCharacterExtents">
      <arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="i"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
      <arg direction="out" type="i"/>
    </method>
    <method name="GetRangeExtents">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="i"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
      <arg direction="out" type="i"/>
    </method>
    <method name="GetOffsetAtPoint">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="in" type="u"/>
      <arg direction="out" type="i"/>
    </method>
    <method name="GetNSelections"><arg direction="out" type="i"/></method>
    <method name="GetSelection">
      <arg direction="in" type="i"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
    </method>
    <method name="SetCaretOffset"><arg direction="in" type="i"/><arg direction="out" type="b"/></method>
  </interface>
  <interface name="org.a11y.atspi.EditableText">
    <method name="SetTextContents"><arg direction="in" type="s"/><arg direction="out" type="b"/></method>
    <method name="InsertText">
      <arg direction="in" type="i"/><arg direction="in" type="s"/><arg direction="in" type="i"/>
      <arg direction="out" type="b"/>
    </method>
    <method name="DeleteText">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="out" type="b"/>
    </method>
    <method name="CopyText"><arg direction="in" type="i"/><arg direction="in" type="i"/></method>
    <method name="CutText">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="out" type="b"/>
    </method>
    <method name="PasteText"><arg direction="in" type="i"/><arg direction="out" type="b"/></method>
  </interface>
</node>)XML";

// The values index the parsed interface array, so they must keep the order of the interface
// elements in kIntrospection: Accessible is 0, Application 1, and so on to EditableText at 7. An
// interface inserted in the XML needs its enumerator at the same position.
enum InterfaceIndex {
  kAccessible, kApplication, kComponent, kActionInterface, kCache, kValue, kText, kEditableText, kInterfaceCount
};

GDBusNodeInfo* introspectionData() {
  // Parsed once, on first use, and kept for the life of the process: registrations and
  // introspection replies of successive adapters point into it.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

GDBusInterfaceInfo* interfaceInfo(InterfaceIndex index) { return introspectionData()->interfaces[index]; }

// The actions an assistive technology can start with DoAction; setValue needs a value and goes through Value.
const char* actionName(Action action) {
  // A null result marks an action that is not offered by name; offeredActions drops such actions
  // before a client sees them.
  switch (action) {
    case Action::Click: return "click";
    case Action::Focus: return "focus";
    case Action::Decrement: return "decrement";
    case Action::Increment: return "increment";
    case Action::ScrollIntoView: return "scrollIntoView";
    case Action::SetValue: return nullptr;
  }
  // Reached by numbers outside the enumerators, since the toolkit numbers more actions than are
  // named here.
  return nullptr;
}

// The position in this list is the index clients pass to GetName and DoAction, so both the listing
// and the lookup must go through this function. For a node with SetValue and Focus the list holds
// Focus alone, and index 0 means focus.
std::vector<Action> offeredActions(const Node& node) {
  std::vector<Action> out;
  for (Action action : node.actions) {
    if (actionName(action) != nullptr) out.push_back(action);
  }
  return out;
}

// ---- text, counted in characters as AT-SPI counts it ----

// The node's text as valid UTF-8: the bus carries nothing else.
std::string textOf(const Node& node) {
  const std::string& value = node.value ? *node.value : std::string();
  // Invalid bytes are replaced by U+FFFD. The offset helpers below need valid UTF-8, and because
  // the text methods all start from this repaired text, their character counts agree with each
  // other. GLib allocates the result, hence the copy and the g_free.
  gchar* valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

// Counts code points and not bytes: "é" takes two bytes in UTF-8 and counts as one.
int32_t characterCount(const std::string& text) {
  return static_cast<int32_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// The byte where character `offset` starts, the offset clamped into the text.
size_t byteAt(const std::string& text, int32_t offset) {
  const int32_t count = characterCount(text);
  // An offset equal to the count is allowed and gives the byte just past the text. For "aéb",
  // offset 2 gives byte 3, and offset 9 is clamped to 3 and gives byte 4.
  const int32_t clamped = std::clamp(offset, 0, count);
  return static_cast<size_t>(g_utf8_offset_to_pointer(text.data(), clamped) - text.data());
}

// Characters [start, end) with both ends clamped; an end of -1 is the end of the text.
std::string charactersBetween(const std::string& text, int32_t start, int32_t end) {
  if (end < 0) end = characterCount(text);
  const size_t from = byteAt(text, start);
  const size_t to = byteAt(text, end);
  // A reversed range gives an empty string instead of an underflowing length. For "héllo" with
  // start 1 and end 3 the bytes are 1 and 4, so the result is "él".
  return to > from ? text.substr(from, to - from) : std::string();
}

// One element per character, so that callers can index by character offset directly; stepping
// through UTF-8 for each lookup would start from the beginning every time. The input must be valid
// UTF-8, which textOf provides.
std::u32string charactersOf(const std::string& text) {
  std::u32string out;
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) out.push_back(g_utf8_get_char(p));
  return out;
}

// The run of the text holding `offset`, for a granularity (0 character, 1 word, else the whole single line):
// the string, its start and its end.
std::tuple<std::string, int32_t, int32_t> unitAt(const std::string& text, int32_t offset, uint32_t granularity) {
  const int32_t count = characterCount(text);
  // An offset outside the text gives an empty run at the nearer end: 0 and 0 for a negative
  // offset, the count twice for one at or past the end. The word search below can therefore index
  // the character at the offset without a further check.
  if (offset < 0 || offset >= count) return {std::string(), offset < 0 ? 0 : count, offset < 0 ? 0 : count};
  if (granularity == 0) return {charactersBetween(text, offset, offset + 1), offset, offset + 1};
  if (granularity != 1) return {text, 0, count};
  const std::u32string characters = charactersOf(text);
  const auto space = [&](int32_t i) { return g_unichar_isspace(characters[static_cast<size_t>(i)]) != FALSE; };
  // A word and the blanks after it.
  int32_t start = offset;
  while (start > 0 && !(space(start - 1) && !space(start))) --start;
  // Both searches stop where a blank is followed by a non-blank. In "ab cd", offset 1 walks back
  // to 0 and forward to 3 and gives "ab " with 0 and 3; offset 2, the blank itself, gives the same
  // run.
  int32_t end = offset + 1;
  while (end < count && !(space(end - 1) && !space(end))) ++end;
  return {charactersBetween(text, start, end), start, end};
}

// Text fields show their text, with or without a value yet; any other node only when it has one.
bool servesText(const Node& node) {
  // An entry without a value has to count as text, or an empty field would lose its Text interface
  // until something is typed into it.
  const atspi::RoleNumber role = atspi::roleOf(node.role);
  return node.value.has_value() || role == atspi::kEntry || role == atspi::kPasswordText || role == atspi::kText;
}

// A text the program lets the desktop set.
bool editable(const Node& node) {
  // A node with a numeric value is left out although it may offer SetValue: its value is set as a
  // number through the Value interface, while the edits here send a string.
  return servesText(node) && !node.numericValue &&
         std::find(node.actions.begin(), node.actions.end(), Action::SetValue) != node.actions.end();
}

// Gives the transform that applies inner first and outer second; the order matters. With an outer
// scale of 2 and an inner shift of 10 in x, the combined shift is 20; with the two swapped it is
// 10.
Affine compose(const Affine& outer, const Affine& inner) {
  const auto& a = outer.coefficients;
  const auto& b = inner.coefficients;
  return Affine{{a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3],
                 a[1] * b[2] + a[3] * b[3], a[0] * b[4] + a[2] * b[5] + a[4], a[1] * b[4] + a[3] * b[5] + a[5]}};
}

// Maps the four corners and takes the box around them, because a rotation can turn any corner into
// the extreme one. With the coefficients 0 1 -1 0 0 0, the rectangle 0,0 to 10,5 becomes -5,0 to
// 0,10.
Rect transformed(const Affine& transform, const Rect& rect) {
  const auto& c = transform.coefficients;
  double xs[4], ys[4];
  const double px[4] = {rect.x0, rect.x1, rect.x0, rect.x1};
  const double py[4] = {rect.y0, rect.y0, rect.y1, rect.y1};
  for (int i = 0; i < 4; ++i) {
    xs[i] = c[0] * px[i] + c[2] * py[i] + c[4];
    ys[i] = c[1] * px[i] + c[3] * py[i] + c[5];
  }
  return Rect{*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
              *std::max_element(ys, ys + 4)};
}

int32_t toPixel(double value) {
  // NaN and the infinities become 0 and large values stop at the limits of the type, since
  // converting a double that does not fit into an integer is undefined behaviour in C++.
  if (!std::isfinite(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (rounded >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

// A desktop without an accessibility bus is common; it is said once per process, not once per view.
void sayNoBusOnce(const std::string& line) {
  static std::atomic<bool> said{false};
  // The exchange lets one caller through even when several adapters, each with a thread of its
  // own, fail at the same moment.
  if (!said.exchange(true)) std::fprintf(stderr, "%s\n", line.c_str());
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A change waiting to be sent. Merging collects these in a list, and the list goes out once the
// tree is in its new state, so a client that asks back on receiving one reads the new tree.
struct Signal {
  Signal(std::string path, const char* member, std::string kind, int32_t detail1, int32_t detail2, GVariant* data)
      : path(std::move(path)), member(member), kind(std::move(kind)), detail1(detail1), detail2(detail2), data(data) {}

  std::string path;
  const char* member;  // of org.a11y.atspi.Event.Object
  // The subtype of the event, such as "focused" for StateChanged or "insert" for TextChanged; it
  // becomes the first element of the signal's body.
  std::string kind;
  // The meaning follows the member: 1 or 0 for a state switched on or off, offset and length for a
  // text change, the child's index for an added child.
  int32_t detail1 = 0;
  int32_t detail2 = 0;
  glib::Variant data;  // released with the signal, emitted or not
};

// Moves between two conditions. Idle, it holds the session connection and watches the
// accessibility switches; active, it also holds bus_, serves the tree and sends signals. activate
// and deactivate make the change and run on the adapter's thread, whereas the three public methods
// may come from other threads and touch just the members guarded by mutex_.
class AtspiAdapter final : public Adapter {
 public:
  AtspiAdapter(ActivationHandler activation, ActionHandler action, DeactivationHandler deactivation, void* datum)
      : activation_(activation), action_(action), deactivation_(deactivation), datum_(datum) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Started in the constructor's body, when the members have all been initialised. Started from
    // the initialiser list, run could use mutex_ and the tree, declared after thread_, before they
    // exist.
    thread_ = std::thread([this] { run(); });
  }

  ~AtspiAdapter() override {
    // A source of the loop's own context, so the quit happens inside the run even when the thread has not
    // started running it yet (invoking could run the quit here, before the run, and be lost).
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // Attaching is allowed from another thread and wakes the context if it is waiting. The context
    // takes its own reference, so the one held here can go.
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // The join has to come before the loop and the context are released, since run uses them to
    // its end. It also means that the adapter must not be destroyed from one of the callbacks on
    // its own thread, which would be a thread joining itself.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void updateIfActive(UpdateFactory factory, void* datum) override {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    // The factory runs with mutex_ held, and the mutex is not recursive, so the factory must not
    // call back into the adapter. Holding it through merge and emit keeps two updates from
    // overtaking each other: signals leave in the order of the merges.
    TreeUpdate update = factory(datum);
    std::vector<Signal> signals;
    merge(std::move(update), signals);
    emit(signals);
  }

  void setWindowBounds(const Rect& outer, const Rect& inner) override {
    std::lock_guard lock(mutex_);
    // Stored for later questions and not announced. rectIn adds the origin of the inner rectangle
    // when a client asks for screen coordinates.
    outer_ = outer;
    inner_ = inner;
  }

  void setFocused(bool focused) override {
    std::lock_guard lock(mutex_);
    if (windowFocused_ == focused) return;
    // Recorded before the test for an active adapter, so that a focus change made while nobody
    // listens is known when a client turns up. The repeated value returns above and sends no
    // second signal.
    windowFocused_ = focused;
    // The focused node can be missing, for instance before a tree with nodes has been given; there
    // is then no object to announce.
    if (!active_ || !nodes_.contains(focus_)) return;
    std::vector<Signal> signals;
    signals.push_back(Signal{pathOf(focus_), "StateChanged", "focused", focused ? 1 : 0, 0,
                             g_variant_new_int32(0)});
    emit(signals);
  }

 private:
  // ---- the adapter's thread ----

  void run() {
    // GDBus delivers signals, method calls and replies to the context that is the thread's default
    // when they are set up. Without this push they would go to the global default context and run
    // on another thread, against the assumption that the unguarded members belong to this one.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      // A connection of its own instead of the process-wide one from g_bus_get: it can be closed
      // at the end without disturbing other users of the session bus.
      session_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    // A missing session bus is no reason to end the thread. It goes on into the main loop with
    // nothing to watch, and the destructor can stop it in the usual way.
    if (session_ == nullptr) {
      sayNoBusOnce(std::string("accessibility: no session bus, assistive technologies will not see the player (") +
               (error ? error->message : "unknown") + ")");
      g_clear_error(&error);
    } else {
      // Subscribed before the first read, so that a switch changed between the two is not missed:
      // it is either in the reply or arrives as a signal once the loop runs.
      statusWatch_ = g_dbus_connection_signal_subscribe(
          session_, "org.a11y.Bus", "org.freedesktop.DBus.Properties", "PropertiesChanged", "/org/a11y/bus",
          "org.a11y.Status", G_DBUS_SIGNAL_FLAGS_NONE, &AtspiAdapter::onStatusChanged, this, nullptr);
      readStatus();
    }
    g_main_loop_run(loop_);
    // The adapter is being destroyed, so the deactivation handler is not called.
    deactivate(false);
    if (session_ != nullptr) {
      // The subscription holds a bare pointer to the adapter and has to be gone before the adapter
      // is.
      g_dbus_connection_signal_unsubscribe(session_, statusWatch_);
      g_dbus_connection_close_sync(session_, nullptr, nullptr);
      g_object_unref(session_);
      session_ = nullptr;
    }
    // Let the connection's pending callbacks on this context finish before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // Handles a change of the accessibility switches. The message may carry one switch alone, and
  // the other keeps its last value: with IsEnabled on, a message that turns ScreenReaderEnabled
  // off leaves the adapter active.
  static void onStatusChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer self) {
    const char* interfaceName = nullptr;
    GVariant* changed = nullptr;
    GVariant* invalidated = nullptr;
    // The name is borrowed from the message, while the dictionary and the list come as new
    // references, which is why those two are released below.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interfaceName, &changed, &invalidated);
    auto* adapter = static_cast<AtspiAdapter*>(self);
    bool known = false;
    GVariantIter iter;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, changed);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      // Reading a boolean out of a variant of another type is a programming error in GLib, so the
      // type is tested before the name is looked at.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        const std::string name = key;
        if (name == "IsEnabled") {
          adapter->isEnabled_ = g_variant_get_boolean(value);
          known = true;
        } else if (name == "ScreenReaderEnabled") {
          adapter->screenReaderEnabled_ = g_variant_get_boolean(value);
          known = true;
        }
      }
      g_variant_unref(value);
    }
    g_variant_unref(changed);
    g_variant_unref(invalidated);
    // Messages about other properties of the interface end here and cause neither a connection
    // attempt nor a callback.
    if (!known) return;
    // Repeated messages do no harm: activate returns when a bus is already held, deactivate when
    // there is none.
    if (adapter->isEnabled_ || adapter->screenReaderEnabled_) {
      adapter->activate();
    } else {
      adapter->deactivate(true);
    }
  }

  // Reads the switches once at the start, since the subscription reports changes and not the
  // present state.
  void readStatus() {
    GError* error = nullptr;
    // The service is not started for the sake of this question; if it is not running, the call
    // fails and counts as "no accessibility bus".
    GVariant* reply = g_dbus_connection_call_sync(
        session_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.a11y.Status"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      sayNoBusOnce(std::string("accessibility: no accessibility bus, assistive technologies will not see the player (") +
               error->message + ")");
      g_error_free(error);
      // Both switches stay false and the subscription remains, so a later change can still
      // activate the adapter.
      return;
    }
    GVariant* properties = g_variant_get_child_value(reply, 0);
    gboolean value = FALSE;
    // The lookup leaves the switch as it was when the property is absent or is not a boolean.
    if (g_variant_lookup(properties, "IsEnabled", "b", &value)) isEnabled_ = value;
    if (g_variant_lookup(properties, "ScreenReaderEnabled", "b", &value)) screenReaderEnabled_ = value;
    g_variant_unref(properties);
    g_variant_unref(reply);
    if (isEnabled_ || screenReaderEnabled_) activate();
  }

  // Connects to the accessibility bus, registers the objects, takes over the full tree and then
  // announces the application. bus_ is set after the connection and the objects are in place, so a
  // failure before that leaves the adapter idle and a later change of the switches can try again.
  void activate() {
    if (bus_ != nullptr) return;
    GError* error = nullptr;
    // The accessibility bus is separate from the session bus, and its address is obtained by
    // asking the service on the session bus.
    GVariant* reply = g_dbus_connection_call_sync(session_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (reply != nullptr) {
      const char* address = nullptr;
      g_variant_get(reply, "(&s)", &address);
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      // Released after the connection attempt because the address points into the reply.
      g_variant_unref(reply);
    }
    if (bus == nullptr) {
      sayNoBusOnce(std::string("accessibility: no accessibility bus, assistive technologies will not see the player (") +
               (error ? error->message : "unknown") + ")");
      g_clear_error(&error);
      return;
    }
    static const GDBusSubtreeVTable subtree = {&AtspiAdapter::enumerate, &AtspiAdapter::introspect,
                                               &AtspiAdapter::dispatch, {}};
    // One registration covers the node paths, which come and go with the tree. The flag is what
    // lets calls reach them, since enumerate lists no children. Calls arrive through this thread's
    // context, so none is handled before activate has returned, although the tree is filled in
    // further down.
    registration_ = g_dbus_connection_register_subtree(bus, kAccessiblePrefix, &subtree,
                                                       G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this,
                                                       nullptr, &error);
    if (registration_ == 0) {
      say(std::string("accessibility: could not serve the player's objects (") + error->message + ")");
      g_error_free(error);
      // The connection is still a local variable here; it is closed and released on the spot
      // because deactivate acts on bus_ alone.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      return;
    }
    // An empty cache: clients read every object live.
    static const GDBusInterfaceVTable cache = {&AtspiAdapter::onCacheMethod, nullptr, nullptr, {}};
    // A failure is tolerated: the id is then 0, and deactivate skips the unregistering.
    cacheRegistration_ =
        g_dbus_connection_register_object(bus, kCachePath, interfaceInfo(kCache), &cache, nullptr, nullptr, nullptr);
    closedHandler_ = g_signal_connect(bus, "closed", G_CALLBACK(&AtspiAdapter::onBusClosed), this);
    bus_ = bus;
    {
      std::lock_guard lock(mutex_);
      connection_ = bus;
      // Set before the merge, because the references to children that merge puts into its signals
      // contain this name.
      uniqueName_ = g_dbus_connection_get_unique_name(bus);
      active_ = true;
      // Whatever was served before is stale; the activation gives the whole tree.
      nodes_.clear();
      parents_.clear();
      root_ = 0;
      focus_ = 0;
      // The handler runs with mutex_ held and must not call the adapter. When it gives no tree,
      // the application is served without children until an update brings nodes.
      if (std::optional<TreeUpdate> full = activation_(datum_)) {
        // The application is not announced yet, so these signals have no audience; they are
        // dropped and their data released with them.
        std::vector<Signal> ignored;
        merge(std::move(*full), ignored);
      }
    }
    // Announces the application to the registry once the tree is in place and the lock is free.
    // The call is asynchronous, so this thread can go on answering questions about the objects
    // while the reply is pending.
    g_dbus_connection_call(bus, "org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Socket", "Embed",
                           g_variant_new("((so))", uniqueName_.c_str(), kRootPath), G_VARIANT_TYPE("((so))"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &AtspiAdapter::onEmbedded, this);
  }

  // The accessibility bus went away (its launcher restarted): serve the next one if the switches still say so.
  static void onBusClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
    auto* adapter = static_cast<AtspiAdapter*>(self);
    // Ends the old service in full first, which clears bus_; without that, the activate below
    // would return at once.
    adapter->deactivate(true);
    if (adapter->isEnabled_ || adapter->screenReaderEnabled_) adapter->activate();
  }

  // The adapter's thread; a reply still pending when it stops is dispatched before the thread ends.
  static void onCacheMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer) {
    // The array is empty but must still carry the element type named in the introspection data, or
    // the reply would not match the method's signature.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@a((so)(so)(so)iiassusau))",
                      g_variant_new_array(G_VARIANT_TYPE("((so)(so)(so)iiassusau)"), nullptr, 0)));
  }

  // The reply names the object that serves as the application's parent. propertyOf hands it out as
  // the Parent property; until the reply comes, that is the initial pair of empty name and null
  // path.
  static void onEmbedded(GObject* source, GAsyncResult* result, gpointer self) {
    auto* adapter = static_cast<AtspiAdapter*>(self);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // A view that goes before the registry answers closes the connection itself; nothing to tell.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        say(std::string("accessibility: the registry did not take the player (") + error->message + ")");
      }
      g_error_free(error);
      return;
    }
    const char* name = nullptr;
    const char* path = nullptr;
    g_variant_get(reply, "((&s&o))", &name, &path);
    {
      std::lock_guard lock(adapter->mutex_);
      // A reply may belong to a connection that has been replaced in the meantime; its answer must
      // not overwrite that of the present one.
      if (G_DBUS_CONNECTION(source) == adapter->connection_) {
        adapter->parentName_ = name;
        adapter->parentPath_ = path;
      }
    }
    g_variant_unref(reply);
  }

  // Undoes activate. The tree is cleared first, under the lock, so that updates from other threads
  // stop before the connection they would send on is closed.
  void deactivate(bool tell) {
    if (bus_ == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      active_ = false;
      connection_ = nullptr;
      nodes_.clear();
      parents_.clear();
      root_ = 0;
      focus_ = 0;
    }
    // Disconnected before the connection is closed: otherwise the close made here would reach
    // onBusClosed, which would connect again while the switches are still on.
    g_signal_handler_disconnect(bus_, closedHandler_);
    closedHandler_ = 0;
    g_dbus_connection_unregister_subtree(bus_, registration_);
    registration_ = 0;
    if (cacheRegistration_ != 0) g_dbus_connection_unregister_object(bus_, cacheRegistration_);
    cacheRegistration_ = 0;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    // Called without the lock and after the connection is gone, so the handler can call
    // updateIfActive, which then finds the adapter inactive and returns.
    if (tell) deactivation_(datum_);
  }

  // ---- the tree as served (mutex_ held) ----

  static std::string pathOf(NodeId id) { return std::string(kAccessiblePrefix) + "/" + std::to_string(id); }

  // An object is identified on the bus by the pair of connection name and path. The result is a
  // floating variant, taken over by the container it is put into.
  GVariant* reference(const std::string& path) const {
    return g_variant_new("(so)", uniqueName_.c_str(), path.c_str());
  }
  static GVariant* nullReference() { return g_variant_new("(so)", "", kNullPath); }

  GVariant* referenceOf(NodeId id) const { return nodes_.contains(id) ? reference(pathOf(id)) : nullReference(); }

  // Brings a partial update into the served tree: nodes in it are added or replaced, others stay
  // as they are. The caller holds mutex_ and sends the collected signals afterwards. The steps
  // have an order: nodes first, then the root, then the pruning that depends on both, and at last
  // the focus, which may have been pruned.
  void merge(TreeUpdate&& update, std::vector<Signal>& signals) {
    bool shapeChanged = false;
    for (auto& [id, node] : update.nodes) {
      auto found = nodes_.find(id);
      if (found == nodes_.end()) {
        // A new node gets no property signals; prune reports it as a child added, and the client
        // reads the rest from the object.
        shapeChanged = true;
        nodes_.emplace(id, std::move(node));
        continue;
      }
      // Has to happen before the assignment below, which moves the new node over the old one and
      // destroys what is compared here.
      describeChanges(id, found->second, node, signals);
      if (found->second.children != node.children) shapeChanged = true;
      found->second = std::move(node);
    }
    const NodeId oldRoot = root_;
    if (update.tree) {
      if (update.tree->root != root_) shapeChanged = true;
      root_ = update.tree->root;
    }
    // An update that changes nothing but labels, values or states skips the walk over the whole
    // tree.
    if (shapeChanged) prune(oldRoot, signals);
    // A focus on an unknown or pruned node falls back to the root.
    const NodeId focus = nodes_.contains(update.focus) ? update.focus : root_;
    if (focus != focus_) {
      // The loss is sent before the gain. With the window out of focus neither is sent, which
      // agrees with statesOf: it reports no focused node then, and setFocused announces the node
      // when the window gets the focus back.
      if (windowFocused_ && nodes_.contains(focus_)) {
        signals.push_back(Signal{pathOf(focus_), "StateChanged", "focused", 0, 0, g_variant_new_int32(0)});
      }
      focus_ = focus;
      if (windowFocused_ && nodes_.contains(focus_)) {
        signals.push_back(Signal{pathOf(focus_), "StateChanged", "focused", 1, 0, g_variant_new_int32(0)});
      }
    }
  }

  // Compares the old and the new content of one node and queues a signal for each difference
  // found. An absent label or description is sent as an empty string, an absent number as 0.
  void describeChanges(NodeId id, const Node& before, const Node& after, std::vector<Signal>& signals) const {
    const std::string path = pathOf(id);
    if (before.label != after.label) {
      signals.push_back(Signal{path, "PropertyChange", "accessible-name", 0, 0,
                               g_variant_new_string(after.label.value_or("").c_str())});
    }
    if (before.description != after.description) {
      signals.push_back(Signal{path, "PropertyChange", "accessible-description", 0, 0,
                               g_variant_new_string(after.description.value_or("").c_str())});
    }
    // Text changes are described when both versions serve text; there is no earlier text to
    // compare with if the node has just become a text.
    if (servesText(before) && servesText(after)) describeTextChange(path, textOf(before), textOf(after), signals);
    if (before.numericValue != after.numericValue) {
      signals.push_back(Signal{path, "PropertyChange", "accessible-value", 0, 0,
                               g_variant_new_double(after.numericValue.value_or(0.0))});
    }
    if (before.role != after.role) {
      signals.push_back(Signal{path, "PropertyChange", "accessible-role", 0, 0,
                               g_variant_new_uint32(atspi::roleOf(after.role))});
    }
    // The caller reduces optional states to booleans first, so absent and false are equal: a node
    // going from no expanded state to "not expanded" gives no signal, going from there to expanded
    // gives one with 1.
    const auto stateChange = [&](const char* kind, bool was, bool is) {
      if (was != is) signals.push_back(Signal{path, "StateChanged", kind, is ? 1 : 0, 0, g_variant_new_int32(0)});
    };
    stateChange("checked", before.toggled == Toggled::True, after.toggled == Toggled::True);
    stateChange("indeterminate", before.toggled == Toggled::Mixed, after.toggled == Toggled::Mixed);
    stateChange("expanded", before.expanded == true, after.expanded == true);
    stateChange("selected", before.selected == true, after.selected == true);
    // Two signals for one flag, as statesOf also derives both states from it; the two places must
    // stay in step.
    stateChange("enabled", !before.disabled, !after.disabled);
    stateChange("sensitive", !before.disabled, !after.disabled);
    stateChange("modal", before.modal, after.modal);
    stateChange("busy", before.busy, after.busy);
  }

  // What a screen reader follows in a field: the characters removed, then those put in their place.
  static void describeTextChange(const std::string& path, const std::string& before, const std::string& after,
                                 std::vector<Signal>& signals) {
    if (before == after) return;
    // Compared as characters, because the offsets and lengths sent are counts of characters and a
    // comparison of bytes could split one in the middle.
    const std::u32string was = charactersOf(before);
    const std::u32string is = charactersOf(after);
    const auto beforeCount = static_cast<int32_t>(was.size());
    const auto afterCount = static_cast<int32_t>(is.size());
    int32_t prefix = 0;
    while (prefix < beforeCount && prefix < afterCount && was[prefix] == is[prefix]) ++prefix;
    int32_t suffix = 0;
    // The bounds keep the suffix from overlapping the prefix. From "aa" to "aaa" the prefix takes
    // 2 characters, so the suffix must stay 0, and the result is one character inserted at 2.
    while (suffix < beforeCount - prefix && suffix < afterCount - prefix &&
           was[beforeCount - suffix - 1] == is[afterCount - suffix - 1]) {
      ++suffix;
    }
    // For "cat" becoming "cart" the prefix is 2 and the suffix 1: nothing is removed, and "r" is
    // inserted at offset 2 with length 1.
    const int32_t removed = beforeCount - prefix - suffix;
    const int32_t added = afterCount - prefix - suffix;
    if (removed > 0) {
      signals.push_back(Signal{path, "TextChanged", "delete", prefix, removed,
                               g_variant_new_string(charactersBetween(before, prefix, prefix + removed).c_str())});
    }
    // Comes after the removal, and its offset holds for the text with the old characters already
    // gone.
    if (added > 0) {
      signals.push_back(Signal{path, "TextChanged", "insert", prefix, added,
                               g_variant_new_string(charactersBetween(after, prefix, prefix + added).c_str())});
    }
  }

  // Keeps what the root reaches, records each node's parent and tells which children came and went.
  void prune(NodeId oldRoot, std::vector<Signal>& signals) {
    std::unordered_map<NodeId, NodeId> parents;
    std::unordered_set<NodeId> reached;
    std::vector<NodeId> stack;
    if (nodes_.contains(root_)) {
      reached.insert(root_);
      stack.push_back(root_);
    }
    // An explicit stack keeps the depth of the tree from being limited by the thread's call stack.
    while (!stack.empty()) {
      const NodeId id = stack.back();
      stack.pop_back();
      for (NodeId child : nodes_.at(id).children) {
        // Children without a node are passed over. A node already reached is not taken again,
        // which ends the walk on a cycle and leaves every node with at most one parent; the loops
        // that climb parents_ rely on that to finish.
        if (!nodes_.contains(child) || !reached.insert(child).second) continue;
        parents.emplace(child, id);
        stack.push_back(child);
      }
    }
    for (const auto& [child, parent] : parents_) {
      const auto now = parents.find(child);
      // A child that moved counts as gone from the old parent and, in the next loop, as new at the
      // other: moving from node 3 to node 8 gives a removal on 3 and an addition on 8.
      if (now == parents.end() || now->second != parent) {
        signals.push_back(Signal{pathOf(parent), "ChildrenChanged", "remove", 0, 0,
                                 g_variant_new("(so)", uniqueName_.c_str(), pathOf(child).c_str())});
      }
    }
    for (const auto& [child, parent] : parents) {
      const auto before = parents_.find(child);
      if (before == parents_.end() || before->second != parent) {
        signals.push_back(Signal{pathOf(parent), "ChildrenChanged", "add", indexIn(parent, child), 0,
                                 g_variant_new("(so)", uniqueName_.c_str(), pathOf(child).c_str())});
      }
    }
    // The root has no entry in the parent tables, so the comparison above cannot see it change.
    // Its coming and going is told on the application object, whose single child it is.
    if (oldRoot != root_ || !reached.contains(oldRoot)) {
      // Zero stands for "no root so far", the value after activation; there is nothing to report
      // as removed then.
      if (oldRoot != 0 && oldRoot != root_) {
        signals.push_back(Signal{kRootPath, "ChildrenChanged", "remove", 0, 0,
                                 g_variant_new("(so)", uniqueName_.c_str(), pathOf(oldRoot).c_str())});
      }
      if (reached.contains(root_) && oldRoot != root_) {
        signals.push_back(Signal{kRootPath, "ChildrenChanged", "add", 0, 0,
                                 g_variant_new("(so)", uniqueName_.c_str(), pathOf(root_).c_str())});
      }
    }
    // Nodes go last, because the signals above still look up child positions in nodes_. Afterwards
    // the ids left in nodes_ and those in the new parent table all belong to reached nodes, so
    // looking up a recorded parent with at() cannot fail.
    std::erase_if(nodes_, [&](const auto& entry) { return !reached.contains(entry.first); });
    parents_ = std::move(parents);
  }

  // The position among the children that have a node. With children 5, 6 and 7 and no node for 6,
  // child 7 has index 1. The parent itself must exist; a child that is not in its list gives -1.
  int32_t indexIn(NodeId parent, NodeId child) const {
    int32_t index = 0;
    for (NodeId id : nodes_.at(parent).children) {
      if (id == child) return index;
      if (nodes_.contains(id)) ++index;
    }
    return -1;
  }

  // Goes by the recorded parent and not by the list alone: ids without a node drop out, and a node
  // listed under two parents appears under the one that reached it during pruning. The order is
  // that of the node's list.
  std::vector<NodeId> childrenOf(NodeId id) const {
    std::vector<NodeId> out;
    for (NodeId child : nodes_.at(id).children) {
      const auto parent = parents_.find(child);
      if (parent != parents_.end() && parent->second == id) out.push_back(child);
    }
    return out;
  }

  // The node's rectangle through its own transform and its ancestors', in window pixels.
  Rect windowRect(NodeId id) const {
    const Node& node = nodes_.at(id);
    Affine transform = node.transform.value_or(Affine{});
    // Climbs to the root, putting each ancestor's transform outside the ones gathered so far. A
    // node at 10 with a shift of 5 under a parent scaled by 2 ends at 30. The climb ends because
    // the parent table holds no cycles.
    for (auto parent = parents_.find(id); parent != parents_.end(); parent = parents_.find(parent->second)) {
      const Node& above = nodes_.at(parent->second);
      if (above.transform) transform = compose(*above.transform, transform);
    }
    return transformed(transform, node.bounds.value_or(Rect{}));
  }

  // Shifts the window rectangle into the coordinates asked for. With the node at 110,40 and the
  // inner rectangle at 500,300, the screen position is 610,340; relative to a parent at 100,30 it
  // is 10,10. Other coordinate types, and a root asked for parent coordinates, get the window
  // position.
  Rect rectIn(NodeId id, uint32_t coordType) const {
    Rect rect = windowRect(id);
    double dx = 0, dy = 0;
    if (coordType == atspi::kCoordScreen) {
      dx = inner_.x0;
      dy = inner_.y0;
    } else if (coordType == atspi::kCoordParent) {
      const auto parent = parents_.find(id);
      if (parent != parents_.end()) {
        const Rect above = windowRect(parent->second);
        dx = -above.x0;
        dy = -above.y0;
      }
    }
    return Rect{rect.x0 + dx, rect.y0 + dy, rect.x1 + dx, rect.y1 + dy};
  }

  // The full set of states, computed on request. describeChanges and merge announce changes of the
  // same states one by one, so a state added here needs its signal there as well.
  std::vector<uint32_t> statesOf(NodeId id) const {
    const Node& node = nodes_.at(id);
    std::vector<uint32_t> states = {atspi::kStateVisible, atspi::kStateShowing};
    if (!node.disabled) {
      states.push_back(atspi::kStateEnabled);
      states.push_back(atspi::kStateSensitive);
    }
    if (std::find(node.actions.begin(), node.actions.end(), Action::Focus) != node.actions.end()) {
      states.push_back(atspi::kStateFocusable);
    }
    if (id == focus_ && windowFocused_) states.push_back(atspi::kStateFocused);
    // Having a toggled value makes the node checkable even when it is off; without one, neither
    // the ability nor the value is reported. The expanded and selected states below follow the
    // same rule.
    if (node.toggled) {
      states.push_back(atspi::kStateCheckable);
      if (*node.toggled == Toggled::True) states.push_back(atspi::kStateChecked);
      if (*node.toggled == Toggled::Mixed) states.push_back(atspi::kStateIndeterminate);
    }
    if (node.expanded) {
      states.push_back(atspi::kStateExpandable);
      states.push_back(*node.expanded ? atspi::kStateExpanded : atspi::kStateCollapsed);
    }
    if (node.selected) {
      states.push_back(atspi::kStateSelectable);
      if (*node.selected) states.push_back(atspi::kStateSelected);
    }
    if (editable(node)) states.push_back(atspi::kStateEditable);
    if (node.modal) states.push_back(atspi::kStateModal);
    if (node.busy) states.push_back(atspi::kStateBusy);
    return states;
  }

  static GVariant* stateSet(const std::vector<uint32_t>& states) {
    uint32_t words[2] = {0, 0};
    // AT-SPI sends states as a bit set in two 32-bit words, the low one first: state 33 becomes
    // bit 1 of the second word. The state numbers must be below 64, or the write would leave the
    // array.
    for (uint32_t state : states) words[state / 32] |= 1u << (state % 32);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&builder, "u", words[0]);
    g_variant_builder_add(&builder, "u", words[1]);
    return g_variant_builder_end(&builder);
  }

  // Sends the collected signals in their order. The caller holds mutex_, which keeps connection_
  // from being cleared and released by the adapter's thread during the loop.
  void emit(std::vector<Signal>& signals) const {
    for (Signal& signal : signals) {
      GVariant* parameters = g_variant_new("(siiv@a{sv})", signal.kind.c_str(), signal.detail1, signal.detail2,
                                           signal.data.get(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
      if (connection_ != nullptr) {
        // No destination is given, so the signal is broadcast. The call takes over the floating
        // parameters.
        g_dbus_connection_emit_signal(connection_, nullptr, signal.path.c_str(), "org.a11y.atspi.Event.Object",
                                      signal.member, parameters, nullptr);
      } else {
        // A floating variant nobody takes over would leak; taking the reference and dropping it
        // frees it.
        g_variant_unref(g_variant_ref_sink(parameters));
      }
    }
  }

  // ---- D-Bus objects (the adapter's thread) ----

  // What a path names: the application, a node, or nothing.
  struct Target {
    bool application = false;
    bool exists = false;
    NodeId id = 0;
  };

  Target targetOf(const char* node) const {
    Target target;
    if (node == nullptr) return target;
    const std::string name = node;
    if (name == "root") {
      target.application = true;
      target.exists = true;
      return target;
    }
    // Digits alone are accepted because strtoull would also take leading blanks and a sign,
    // letting several spellings name one node. Twenty digits is the length of the largest 64-bit
    // number.
    if (name.empty() || name.size() > 20 || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return target;
    errno = 0;
    const unsigned long long value = std::strtoull(name.c_str(), nullptr, 10);
    // Twenty digits may still be too large: 99999999999999999999 is out of range and sets errno,
    // which was cleared above since strtoull does not reset it.
    if (errno != 0) return target;
    target.id = value;
    target.exists = nodes_.contains(value);
    return target;
  }

  // Reports no children, as an empty list ended by a null pointer. The nodes can be called all the
  // same through the flag given at registration.
  static gchar** enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) { return g_new0(gchar*, 1); }

  // Chooses the interfaces from what the node holds at this moment. introspect uses the list to
  // tell GDBus what the object implements and GetInterfaces to tell the client, so the two answers
  // agree.
  std::vector<InterfaceIndex> interfacesOf(const Target& target) const {
    if (target.application) return {kAccessible, kApplication};
    if (!target.exists) return {};
    const Node& node = nodes_.at(target.id);
    std::vector<InterfaceIndex> out = {kAccessible, kComponent};
    if (!offeredActions(node).empty()) out.push_back(kActionInterface);
    if (node.numericValue || node.minNumericValue || node.maxNumericValue) out.push_back(kValue);
    if (servesText(node)) out.push_back(kText);
    if (editable(node)) out.push_back(kEditableText);
    return out;
  }

  static GDBusInterfaceInfo** introspect(GDBusConnection*, const gchar*, const gchar*, const gchar* node,
                                         gpointer self) {
    auto* adapter = static_cast<AtspiAdapter*>(self);
    std::lock_guard lock(adapter->mutex_);
    const std::vector<InterfaceIndex> interfaces = adapter->interfacesOf(adapter->targetOf(node));
    if (interfaces.empty()) return nullptr;
    // GDBus takes ownership of the array and of one reference for each entry. The extra element
    // stays null and ends the list.
    auto** infos = g_new0(GDBusInterfaceInfo*, interfaces.size() + 1);
    for (size_t i = 0; i < interfaces.size(); ++i) infos[i] = g_dbus_interface_info_ref(interfaceInfo(interfaces[i]));
    return infos;
  }

  // One table serves the nodes and the application alike; the handlers tell interfaces apart by
  // the name they receive.
  static const GDBusInterfaceVTable* dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* node, gpointer* userData, gpointer self) {
    static const GDBusInterfaceVTable vtable = {&AtspiAdapter::onMethod, &AtspiAdapter::onGetProperty,
                                                &AtspiAdapter::onSetProperty, {}};
    // The node's name travels with the call; it is looked up again under the lock when the call runs.
    *userData = self;
    (void)node;
    return &vtable;
  }

  // The last segment of the path, pointing into the argument and valid as long as that is. The
  // bare prefix gives "accessible", which targetOf turns down because it is not a number.
  static const char* nodeOf(const gchar* objectPath) {
    const char* slash = std::strrchr(objectPath, '/');
    return slash == nullptr ? objectPath : slash + 1;
  }

  // Answers a method call in three steps: under the lock it finds the object and builds the
  // result, then it replies, then it passes on the action if there is one. Each way out answers
  // the invocation exactly once, as GDBus requires.
  static void onMethod(GDBusConnection*, const gchar*, const gchar* objectPath, const gchar* interfaceName,
                       const gchar* methodName, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self) {
    auto* adapter = static_cast<AtspiAdapter*>(self);
    std::unique_ptr<ActionRequest> request;
    GVariant* result = nullptr;
    {
      std::lock_guard lock(adapter->mutex_);
      const Target target = adapter->targetOf(nodeOf(objectPath));
      // The node may have been removed by an update after GDBus looked up its interfaces, so its
      // existence is tested again under the same lock that protects the answer.
      if (!target.exists) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "the object is gone");
        return;
      }
      result = adapter->callMethod(target, interfaceName, methodName, parameters, request);
    }
    if (result == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 methodName);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, result);
    // The action goes to the program after the reply and outside the lock.
    if (request) adapter->action_(std::move(request), adapter->datum_);
  }

  // Sorts a call by interface. It changes nothing in the tree: what a client wants done is left in
  // request for the caller to hand over after unlocking. A null result means that the method is
  // not served and leaves request empty.
  GVariant* callMethod(const Target& target, const std::string& interfaceName, const std::string& method,
                       GVariant* parameters, std::unique_ptr<ActionRequest>& request) const {
    if (interfaceName == "org.a11y.atspi.Accessible") return accessibleMethod(target, method, parameters);
    if (target.application) {
      if (interfaceName != "org.a11y.atspi.Application") return nullptr;
      if (method == "GetLocale") return g_variant_new("(s)", "");
      if (method == "GetApplicationBusAddress") return g_variant_new("(s)", "");
      return nullptr;
    }
    const Node& node = nodes_.at(target.id);
    if (interfaceName == "org.a11y.atspi.Component") return componentMethod(target.id, method, parameters, request);
    if (interfaceName == "org.a11y.atspi.Text" && servesText(node)) return textMethod(target.id, method, parameters);
    if (interfaceName == "org.a11y.atspi.EditableText" && editable(node)) {
      return editMethod(target.id, method, parameters, request);
    }
    if (interfaceName == "org.a11y.atspi.Action") {
      const std::vector<Action> actions = offeredActions(node);
      int32_t index = -1;
      // The other methods of this interface take a single index, while GetActions has no arguments
      // to read.
      if (method != "GetActions") g_variant_get(parameters, "(i)", &index);
      const bool valid = index >= 0 && static_cast<size_t>(index) < actions.size();
      if (method == "GetActions") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sss)"));
        for (Action action : actions) g_variant_builder_add(&builder, "(sss)", actionName(action), "", "");
        return g_variant_new("(@a(sss))", g_variant_builder_end(&builder));
      }
      if (method == "GetName" || method == "GetLocalizedName") {
        return g_variant_new("(s)", valid ? actionName(actions[index]) : "");
      }
      if (method == "GetDescription" || method == "GetKeyBinding") return g_variant_new("(s)", "");
      if (method == "DoAction") {
        // The request carries the toolkit's action found at the index, not the index itself. An
        // index out of range gives the answer false and no request.
        if (valid) request = std::make_unique<ActionRequest>(ActionRequest{actions[index], target.id, {}});
        return g_variant_new("(b)", valid);
      }
    }
    return nullptr;
  }

  // Serves the application and the nodes with the same code. The application's child is the tree's
  // root, if there is one; a node's children come from the pruned tree.
  GVariant* accessibleMethod(const Target& target, const std::string& method, GVariant* parameters) const {
    std::vector<NodeId> children;
    if (target.application) {
      if (nodes_.contains(root_)) children.push_back(root_);
    } else {
      children = childrenOf(target.id);
    }
    if (method == "GetChildAtIndex") {
      int32_t index = 0;
      g_variant_get(parameters, "(i)", &index);
      // An index out of range is answered with the null object and not with an error.
      if (index < 0 || static_cast<size_t>(index) >= children.size()) return g_variant_new("(@(so))", nullReference());
      return g_variant_new("(@(so))", reference(pathOf(children[index])));
    }
    if (method == "GetChildren") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
      for (NodeId child : children) g_variant_builder_add_value(&builder, reference(pathOf(child)));
      return g_variant_new("(@a(so))", g_variant_builder_end(&builder));
    }
    if (method == "GetIndexInParent") {
      if (target.application) return g_variant_new("(i)", -1);
      const auto parent = parents_.find(target.id);
      // A node without a recorded parent is the tree's root, which is the application's first
      // child, hence 0.
      return g_variant_new("(i)", parent == parents_.end() ? 0 : indexIn(parent->second, target.id));
    }
    if (method == "GetRelationSet") {
      return g_variant_new("(@a(ua(so)))", g_variant_new_array(G_VARIANT_TYPE("(ua(so))"), nullptr, 0));
    }
    const atspi::RoleNumber role = target.application ? atspi::kApplication : atspi::roleOf(nodes_.at(target.id).role);
    if (method == "GetRole") return g_variant_new("(u)", static_cast<uint32_t>(role));
    if (method == "GetRoleName" || method == "GetLocalizedRoleName") {
      return g_variant_new("(s)", std::string(atspi::roleName(role)).c_str());
    }
    if (method == "GetState") {
      std::vector<uint32_t> states;
      if (target.application) {
        // The application object reports one state, active, and it follows the focus of the
        // window.
        if (windowFocused_) states.push_back(atspi::kStateActive);
      } else {
        states = statesOf(target.id);
      }
      return g_variant_new("(@au)", stateSet(states));
    }
    if (method == "GetAttributes") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
      if (!target.application) {
        const Node& node = nodes_.at(target.id);
        // The author's id is the one attribute served; a node without it gives an empty
        // dictionary.
        if (node.authorId) g_variant_builder_add(&builder, "{ss}", "id", node.authorId->c_str());
      }
      return g_variant_new("(@a{ss})", g_variant_builder_end(&builder));
    }
    if (method == "GetApplication") return g_variant_new("(@(so))", reference(kRootPath));
    if (method == "GetInterfaces") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (InterfaceIndex index : interfacesOf(target)) {
        g_variant_builder_add(&builder, "s", interfaceInfo(index)->name);
      }
      return g_variant_new("(@as)", g_variant_builder_end(&builder));
    }
    return nullptr;
  }

  GVariant* componentMethod(NodeId id, const std::string& method, GVariant* parameters,
                            std::unique_ptr<ActionRequest>& request) const {
    if (method == "GetExtents") {
      uint32_t coordType = 0;
      g_variant_get(parameters, "(u)", &coordType);
      const Rect rect = rectIn(id, coordType);
      // The width is rounded from the exact difference and not taken between rounded edges: from
      // 0.4 to 10.6 it is 10, where the rounded edges would give 11.
      return g_variant_new("((iiii))", toPixel(rect.x0), toPixel(rect.y0), toPixel(rect.x1 - rect.x0),
                           toPixel(rect.y1 - rect.y0));
    }
    if (method == "GetPosition") {
      uint32_t coordType = 0;
      g_variant_get(parameters, "(u)", &coordType);
      const Rect rect = rectIn(id, coordType);
      return g_variant_new("(ii)", toPixel(rect.x0), toPixel(rect.y0));
    }
    if (method == "GetSize") {
      // The size does not depend on the origin, so no coordinate type is needed.
      const Rect rect = windowRect(id);
      return g_variant_new("(ii)", toPixel(rect.x1 - rect.x0), toPixel(rect.y1 - rect.y0));
    }
    if (method == "Contains" || method == "GetAccessibleAtPoint") {
      int32_t x = 0, y = 0;
      uint32_t coordType = 0;
      g_variant_get(parameters, "(iiu)", &x, &y, &coordType);
      const auto inside = [&](NodeId node) {
        const Rect rect = rectIn(node, coordType == atspi::kCoordParent ? atspi::kCoordWindow : coordType);
        // The right and bottom edges are outside, so a point on the border between two adjoining
        // nodes belongs to one of them.
        return x >= rect.x0 && x < rect.x1 && y >= rect.y0 && y < rect.y1;
      };
      if (method == "Contains") return g_variant_new("(b)", inside(id));
      // The deepest descendant under the point, the last drawn child first.
      NodeId hit = 0;
      bool found = false;
      for (NodeId current = id; inside(current);) {
        hit = current;
        // The starting node is not a descendant of itself: if the point lies in it but in none of
        // its children, the null object is returned. The descent goes through children whose own
        // rectangle holds the point.
        found = current != id;
        const std::vector<NodeId> children = childrenOf(current);
        const auto next = std::find_if(children.rbegin(), children.rend(), inside);
        if (next == children.rend()) break;
        current = *next;
      }
      return g_variant_new("(@(so))", found ? reference(pathOf(hit)) : nullReference());
    }
    if (method == "GetLayer") return g_variant_new("(u)", 3u);  // a widget
    if (method == "GetMDIZOrder") return g_variant_new("(n)", static_cast<int16_t>(0));
    if (method == "GetAlpha") return g_variant_new("(d)", 1.0);
    if (method == "GrabFocus") {
      // The answer says that the request is passed on. The focused state changes when the program
      // sends an update with the new focus.
      request = std::make_unique<ActionRequest>(ActionRequest{Action::Focus, id, {}});
      return g_variant_new("(b)", TRUE);
    }
    if (method == "ScrollTo") {
      request = std::make_unique<ActionRequest>(ActionRequest{Action::ScrollIntoView, id, {}});
      return g_variant_new("(b)", TRUE);
    }
    return nullptr;
  }

  // Answers questions about a node's text. Offsets from the client count characters, and the
  // repaired copy made here serves the whole call, so count and content fit together.
  GVariant* textMethod(NodeId id, const std::string& method, GVariant* parameters) const {
    const std::string text = textOf(nodes_.at(id));
    const int32_t count = characterCount(text);
    // Builds a new empty dictionary for each use, since a reply takes over the floating variant it
    // is given.
    const auto noAttributes = [] { return g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0); };
    if (method == "GetText") {
      int32_t start = 0, end = 0;
      g_variant_get(parameters, "(ii)", &start, &end);
      return g_variant_new("(s)", charactersBetween(text, start, end).c_str());
    }
    if (method == "GetCharacterAtOffset") {
      int32_t offset = 0;
      g_variant_get(parameters, "(i)", &offset);
      const bool inside = offset >= 0 && offset < count;
      // Outside the text the answer is 0, which no character of the text can be.
      return g_variant_new("(i)", inside ? static_cast<int32_t>(g_utf8_get_char(text.c_str() + byteAt(text, offset)))
                                         : 0);
    }
    if (method == "GetStringAtOffset" || method == "GetTextAtOffset") {
      int32_t offset = 0;
      uint32_t unit = 0;
      g_variant_get(parameters, "(iu)", &offset, &unit);
      // The older call counts boundaries: character 0, word start and end 1 and 2, then sentences and lines.
      if (method == "GetTextAtOffset") unit = unit == 0 ? 0 : unit <= 2 ? 1 : 3;
      const auto [string, start, end] = unitAt(text, offset, unit);
      return g_variant_new("(sii)", string.c_str(), start, end);
    }
    if (method == "GetAttributes" || method == "GetAttributeRun") {
      // The text is one run without attributes, from 0 to its end, whichever offset was asked for.
      return g_variant_new("(@a{ss}ii)", noAttributes(), 0, count);
    }
    if (method == "GetDefaultAttributes" || method == "GetDefaultAttributeSet") {
      return g_variant_new("(@a{ss})", noAttributes());
    }
    if (method == "GetCharacterExtents" || method == "GetRangeExtents") {
      // The field as a whole: the adapter knows no glyph positions.
      uint32_t coordType = 0;
      if (method == "GetCharacterExtents") {
        g_variant_get(parameters, "(iu)", nullptr, &coordType);
      } else {
        g_variant_get(parameters, "(iiu)", nullptr, nullptr, &coordType);
      }
      const Rect rect = rectIn(id, coordType);
      return g_variant_new("(iiii)", toPixel(rect.x0), toPixel(rect.y0), toPixel(rect.x1 - rect.x0),
                           toPixel(rect.y1 - rect.y0));
    }
    if (method == "GetOffsetAtPoint") return g_variant_new("(i)", -1);
    if (method == "GetNSelections") return g_variant_new("(i)", 0);
    if (method == "GetSelection") return g_variant_new("(ii)", 0, 0);
    // The caret is the program's; it moves when the program says so.
    if (method == "SetCaretOffset") return g_variant_new("(b)", FALSE);
    return nullptr;
  }

  // Every edit asks the program to set the whole new text, as the tree's setValue action does; the field
  // changes when the program updates the tree.
  GVariant* editMethod(NodeId id, const std::string& method, GVariant* parameters,
                       std::unique_ptr<ActionRequest>& request) const {
    // Offsets refer to the text as last given by the program. As an edit does not change the
    // stored node, a second edit sent before the next update starts from the same old text.
    const std::string text = textOf(nodes_.at(id));
    std::optional<std::string> edited;
    if (method == "SetTextContents") {
      const gchar* contents = nullptr;
      g_variant_get(parameters, "(&s)", &contents);
      edited = contents;
    } else if (method == "InsertText") {
      int32_t position = 0, length = 0;
      const gchar* inserted = nullptr;
      g_variant_get(parameters, "(i&si)", &position, &inserted, &length);
      // The length counts bytes; a cut inside a character keeps the whole characters before it.
      std::string piece = inserted;
      if (length >= 0 && static_cast<size_t>(length) < piece.size()) {
        const gchar* end = nullptr;
        // Used to find the last whole character within the length: end is left at the first byte
        // that does not complete one. "aé" cut to 2 bytes gives "a". A negative length skips the
        // cut and inserts the whole string.
        g_utf8_validate(piece.data(), length, &end);
        piece.resize(static_cast<size_t>(end - piece.data()));
      }
      const size_t at = byteAt(text, position);
      edited = text.substr(0, at) + piece + text.substr(at);
    } else if (method == "DeleteText") {
      int32_t start = 0, end = 0;
      g_variant_get(parameters, "(ii)", &start, &end);
      if (end < 0) end = characterCount(text);
      // The larger of the two positions keeps a reversed range from repeating characters: with
      // start 3 and end 1 the text stays as it is. For "hello", 1 and 3 give "hlo".
      edited = text.substr(0, byteAt(text, start)) + text.substr(std::max(byteAt(text, start), byteAt(text, end)));
    } else if (method == "CopyText") {
      // The method has no result in which a refusal could be told, so the reply is empty.
      return g_variant_new("()");
    } else if (method == "CutText" || method == "PasteText") {
      // No clipboard here: a cut would lose the text.
      return g_variant_new("(b)", FALSE);
    } else {
      return nullptr;
    }
    // The branches that get here have all set the edited text; the others have returned.
    request = std::make_unique<ActionRequest>(ActionRequest{Action::SetValue, id, ActionData{std::move(*edited)}});
    return g_variant_new("(b)", TRUE);
  }

  // Reads one property under the lock. GDBus takes over the returned variant, and a null return
  // must come with the error set.
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar* objectPath, const gchar* interfaceName,
                                 const gchar* property, GError** error, gpointer self) {
    auto* adapter = static_cast<AtspiAdapter*>(self);
    std::lock_guard lock(adapter->mutex_);
    const Target target = adapter->targetOf(nodeOf(objectPath));
    GVariant* value = target.exists ? adapter->propertyOf(target, interfaceName, property) : nullptr;
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    }
    return value;
  }

  // Does not look at the interface for the application, because the property names of its two
  // interfaces do not overlap.
  GVariant* propertyOf(const Target& target, const std::string& interfaceName, const std::string& property) const {
    if (target.application) {
      if (property == "Name") return g_variant_new_string(g_get_prgname() ? g_get_prgname() : "");
      if (property == "Description" || property == "Locale" || property == "AccessibleId") {
        return g_variant_new_string("");
      }
      if (property == "Parent") return g_variant_new("(so)", parentName_.c_str(), parentPath_.c_str());
      // The tree's root is the one child the application can have.
      if (property == "ChildCount") return g_variant_new_int32(nodes_.contains(root_) ? 1 : 0);
      if (property == "ToolkitName") return g_variant_new_string("tavrin");
      if (property == "Version") return g_variant_new_string("1.0");
      if (property == "AtspiVersion") return g_variant_new_string("2.1");
      if (property == "Id") return g_variant_new_int32(applicationId_);
      return nullptr;
    }
    const Node& node = nodes_.at(target.id);
    if (interfaceName == "org.a11y.atspi.Accessible") {
      if (property == "Name") return g_variant_new_string(node.label.value_or("").c_str());
      if (property == "Description") return g_variant_new_string(node.description.value_or("").c_str());
      if (property == "Locale") return g_variant_new_string(node.language.value_or("").c_str());
      if (property == "AccessibleId") return g_variant_new_string(node.authorId.value_or("").c_str());
      if (property == "ChildCount") return g_variant_new_int32(static_cast<int32_t>(childrenOf(target.id).size()));
      if (property == "Parent") {
        const auto parent = parents_.find(target.id);
        if (parent != parents_.end()) return reference(pathOf(parent->second));
        // The topmost node points to the application as its parent, which joins the numeric paths
        // to the root object.
        return target.id == root_ ? reference(kRootPath) : nullReference();
      }
    }
    if (interfaceName == "org.a11y.atspi.Text" && servesText(node)) {
      // Without a caret of the program's own, the caret stands after the text.
      if (property == "CharacterCount" || property == "CaretOffset") {
        // Counted on the repaired text, so the number agrees with what GetText returns.
        return g_variant_new_int32(characterCount(textOf(node)));
      }
    }
    if (interfaceName == "org.a11y.atspi.Action" && property == "NActions") {
      return g_variant_new_int32(static_cast<int32_t>(offeredActions(node).size()));
    }
    if (interfaceName == "org.a11y.atspi.Value") {
      // An absent limit or value is reported as 0, since the property's type has no way to say
      // "none".
      if (property == "MinimumValue") return g_variant_new_double(node.minNumericValue.value_or(0.0));
      if (property == "MaximumValue") return g_variant_new_double(node.maxNumericValue.value_or(0.0));
      if (property == "MinimumIncrement") return g_variant_new_double(0.0);
      if (property == "CurrentValue") return g_variant_new_double(node.numericValue.value_or(0.0));
      if (property == "Text") return g_variant_new_string(textOf(node).c_str());
    }
    return nullptr;
  }

  // Two properties can be written: the application's id, which is stored, and a node's current
  // value, which becomes a request to the program.
  static gboolean onSetProperty(GDBusConnection*, const gchar*, const gchar* objectPath, const gchar* interfaceName,
                                const gchar* property, GVariant* value, GError** error, gpointer self) {
    auto* adapter = static_cast<AtspiAdapter*>(self);
    std::unique_ptr<ActionRequest> request;
    {
      std::lock_guard lock(adapter->mutex_);
      const Target target = adapter->targetOf(nodeOf(objectPath));
      const std::string name = property;
      if (target.application && name == "Id" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        adapter->applicationId_ = g_variant_get_int32(value);
        return TRUE;
      }
      if (target.exists && !target.application && std::string(interfaceName) == "org.a11y.atspi.Value" &&
          name == "CurrentValue" && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
        // The program decides what the value becomes; the tree changes when it says so.
        request = std::make_unique<ActionRequest>(
            ActionRequest{Action::SetValue, target.id, ActionData{g_variant_get_double(value)}});
      }
    }
    if (!request) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", property);
      return FALSE;
    }
    // Called after the lock is released, so the handler can update the adapter at once; with the
    // lock held, that would be a deadlock.
    adapter->action_(std::move(request), adapter->datum_);
    return TRUE;
  }

  const ActivationHandler activation_;
  const ActionHandler action_;
  const DeactivationHandler deactivation_;
  // Handed back unchanged with each callback. What it points to has to outlive the adapter, whose
  // destructor waits for the thread that makes the calls.
  void* const datum_;
  // The context and the loop are made before the thread starts and released after it has been
  // joined, so the thread can use them without a lock.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  // The adapter's thread only.
  GDBusConnection* session_ = nullptr;
  guint statusWatch_ = 0;
  // The accessibility bus connection, null while idle. This reference is the owning one;
  // connection_ below is a plain copy for use under the lock.
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint cacheRegistration_ = 0;
  gulong closedHandler_ = 0;
  // The last known values of the two switches. They are kept when the bus closes, which lets
  // onBusClosed decide whether to connect again.
  bool isEnabled_ = false;
  bool screenReaderEnabled_ = false;

  // Taken by `updateIfActive` on the caller's thread and by the object handlers on the adapter's thread; the
  // activation callback runs under it, so an update is always built after the full tree it follows.
  mutable std::mutex mutex_;
  // Set and cleared together with connection_ in one locked section, so an active adapter has a
  // connection to send on.
  bool active_ = false;
  GDBusConnection* connection_ = nullptr;  // bus_, while active
  std::string uniqueName_;
  std::string parentName_;
  std::string parentPath_ = kNullPath;
  int32_t applicationId_ = 0;
  // The nodes the root reached at the last pruning, by id; empty while the adapter is idle.
  std::map<NodeId, Node> nodes_;
  // From child to parent, rebuilt as a whole by prune. The root has no entry, and both ends of an
  // entry have a node once a merge is done.
  std::unordered_map<NodeId, NodeId> parents_;
  NodeId root_ = 0;
  NodeId focus_ = 0;
  Rect outer_, inner_;
  // Kept through a change of bus, unlike the tree, because setFocused reports changes alone and
  // would not repeat the value for a new client.
  bool windowFocused_ = false;
};

}  // namespace

std::unique_ptr<Adapter> createAtspiAdapter(ActivationHandler activation, ActionHandler action,
                                            DeactivationHandler deactivation, void* datum) {
  // The thread is already running when this returns, so the handlers and the datum must be ready
  // for use before the call.
  return std::make_unique<AtspiAdapter>(activation, action, deactivation, datum);
}

}  // namespace tavrin::a11y
