/*
 * Plays the desktop portal's ScreenCast service on the session bus for tests, answering each call
 * as a Script says and recording it. A peer has a thread with its own GLib main context and its
 * own bus connection, and the method handlers run there. The constructor waits for that thread to
 * report, so a finished peer already owns the portal's name. Handlers pass most answers through
 * State::respond, which sends the method reply and the Response signal or holds the signal back
 * for release(). Test threads read the records under State's mutex, and the destructor stops the
 * loop and joins the thread before it frees what they shared.
 */
#include "PortalPeer.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>

namespace tavrin::screen_test {

namespace {

// GDBus checks incoming calls against this description and refuses a call with other argument
// types before a handler sees it. The argument positions here are the ones on_call uses to find
// the options. The main object carries ScreenCast or Settings, depending on the script, and each
// session path gets the Session interface.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Settings"><method name="ReadAll"/></interface>
</node>)";

// Turns a unique bus name into the form used in portal object paths, where colons and dots are not
// allowed: ":1.42" loses its first character and becomes "1_42". The sender must not be null or
// empty.
std::string sender_part(const char* sender) {
  std::string name = sender + 1;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string option_string(GVariant* options, const char* key) {
  const gchar* value = nullptr;
  // "&s" borrows the text from `options` without copying it; the returned std::string is the copy,
  // so callers may release the options afterwards. A missing key or a value of another type gives
  // an empty string.
  if (g_variant_lookup(options, key, "&s", &value)) return value;
  return "";
}

}  // namespace

// Held by a shared_ptr in both the peer and its thread, while GDBus handlers get the bare pointer.
// The script is set before the thread starts and not changed here afterwards. The mutex guards
// `calls`, `paths`, `senders` and `held`, which test threads read too.
struct PortalPeer::State {
  Script script;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = nullptr;
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> paths;
  std::vector<std::string> senders;
  std::vector<guint> sessions;
  std::vector<GDBusMethodInvocation*> unreplied;  // peer thread only
  struct Held {
    std::string destination;
    std::string path;
    GVariant* body;  // owned
  };
  std::vector<Held> held;  // guarded by mutex

  // The three lists grow together under one lock, so index i means the same call in each of them;
  // paths_of relies on that.
  void record(const char* method, const char* path = "", const char* sender = "") {
    std::lock_guard lock(mutex);
    calls.emplace_back(method);
    paths.emplace_back(path);
    senders.emplace_back(sender);
  }

  // Completes a request in the portal's two parts: a method reply with the request's path, and a
  // Response signal on that path. `results` and `body` come in floating and are used up here. A
  // given `body` replaces the normal one, and `code` and `results` are then not sent.
  void respond(GDBusMethodInvocation* invocation, const std::string& token, uint32_t code, GVariant* results,
               GVariant* body = nullptr) {
    // The path follows from the caller's name and token, so a client can subscribe to it before it
    // calls: sender ":1.42" with token "abc" gives a path ending in "request/1_42/abc".
    const std::string path = "/org/freedesktop/portal/desktop/request/" +
                             sender_part(g_dbus_method_invocation_get_sender(invocation)) + "/" + token;
    // A copy, because returning a value gives up the invocation, and the sender's text belongs to
    // it.
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    if (body == nullptr) {
      body = g_variant_new("(u@a{sv})", code, results);
    } else {
      // Nothing else will consume the unused floating results, so they are sunk and released here.
      g_variant_unref(g_variant_ref_sink(results));
    }
    if (script.hold_responses) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      std::lock_guard lock(mutex);
      // Sinking the reference keeps the body alive past this call; release() or the end of the
      // peer thread drops it.
      held.push_back({sender, path, g_variant_ref_sink(body)});
      return;
    }
    // Normally the reply goes first and the signal follows. With response_first the signal is sent
    // and flushed before the reply, so the client gets its answer before the call itself has
    // returned.
    if (!script.response_first) g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(connection, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", body, nullptr);
    if (script.response_first) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    }
  }
};

namespace {

// The element type has to be given, since an empty array has no children to infer it from. The
// result is floating, and respond consumes it.
GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

void on_session_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<PortalPeer::State*>(data);
  // Recorded before the outcome is chosen, so a Close that fails is counted as well. The session
  // object is not unregistered here, so a repeated Close would also be recorded.
  state->record(method, path, sender);
  if (state->script.close_fails) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "the portal is gone");
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Runs on the peer's thread for calls on the portal's main object. A branch either completes the
// invocation, directly or through respond, or keeps it in `unreplied` on purpose.
void on_call(GDBusConnection* connection, const gchar* sender, const gchar* object, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<PortalPeer::State*>(data);
  state->record(method, object, sender);
  const std::string name = method;
  if (name == "CreateSession") {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const std::string token = option_string(options, "handle_token");
    // A scripted path wins; otherwise the path is built from the caller's name and its
    // session_handle_token, in the same way as a request path.
    const std::string session = state->script.session_path.value_or(
        "/org/freedesktop/portal/desktop/session/" + sender_part(sender) + "/" +
        option_string(options, "session_handle_token"));
    g_variant_unref(options);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // With another response code no session object is exported and the results stay empty, so
    // there is nothing for the client to close.
    if (state->script.create_response == 0) {
      static const GDBusInterfaceVTable vtable = {on_session_call, nullptr, nullptr, {}};
      // GDBus registers objects only at well-formed paths. A scripted path that is not one is
      // skipped here but is still sent to the client below, where it travels as a plain string.
      if (g_variant_is_object_path(session.c_str())) {
        const guint id = g_dbus_connection_register_object(
            connection, session.c_str(),
            g_dbus_node_info_lookup_interface(state->info, "org.freedesktop.portal.Session"), &vtable, state, nullptr,
            nullptr);
        state->sessions.push_back(id);
      }
      if (!state->script.create_without_session) {
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      }
    }
    state->respond(invocation, token, state->script.create_response, g_variant_builder_end(&results));
  } else if (name == "SelectSources") {
    GVariant* options = g_variant_get_child_value(parameters, 1);
    const std::string token = option_string(options, "handle_token");
    g_variant_unref(options);
    state->respond(invocation, token, state->script.select_response, empty_results());
  } else if (name == "Start") {
    GVariant* options = g_variant_get_child_value(parameters, 2);
    const std::string token = option_string(options, "handle_token");
    g_variant_unref(options);
    // The call gets neither a reply nor a Response, so the client is left waiting in the method
    // call itself.
    if (state->script.start_unreplied) {
      state->unreplied.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    // The call returns its request path but no Response follows, like a picker that the user
    // leaves open.
    if (state->script.start_unanswered) {
      const std::string request = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/" + token;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      return;
    }
    GVariantBuilder streams;
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    // Each node becomes a pair of its id and its properties: {42, 43} gives (42, {source_type: 1})
    // and (43, {source_type: 1}), in the script's order. An empty list gives an empty array, which
    // is still a successful response.
    for (uint32_t node : state->script.streams) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
      g_variant_builder_add(&streams, "(u@a{sv})", node, g_variant_builder_end(&props));
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // Sends the nodes as a bare array of numbers under the usual key, so that a client meets
    // `streams` with an unexpected type. The builder already filled is not used then and must be
    // cleared to free its contents.
    if (state->script.start_response == 0 && state->script.streams_as_nodes) {
      g_variant_builder_clear(&streams);
      GVariantBuilder nodes;
      g_variant_builder_init(&nodes, G_VARIANT_TYPE("au"));
      for (uint32_t node : state->script.streams) g_variant_builder_add(&nodes, "u", node);
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&nodes));
    } else if (state->script.start_response == 0) {
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    } else {
      g_variant_builder_clear(&streams);
    }
    // A body holding one string in place of the code and results. It takes effect whatever
    // start_response says.
    GVariant* malformed = state->script.start_malformed
                              ? g_variant_new("(s)", state->script.start_malformed->c_str())
                              : nullptr;
    state->respond(invocation, token, state->script.start_response, g_variant_builder_end(&results), malformed);
  } else if (name == "OpenPipeWireRemote") {
    // A script without a `remote` function refuses the call; the tests use this to end a share
    // just after Start.
    if (!state->script.remote) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "no remote for you");
      return;
    }
    const int fd = state->script.remote();
    GUnixFDList* list = g_unix_fd_list_new();
    // Appending duplicates the descriptor, so the script's own is closed right after, and the list
    // closes the duplicate when it is released.
    g_unix_fd_list_append(list, fd, nullptr);
    close(fd);
    // The 0 is an index into the descriptor list, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  // `version` is the only property described for the interface, so the requested name need not be
  // looked at.
  return g_variant_new_uint32(4);
}

}  // namespace

PortalPeer::PortalPeer(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  // The thread has its own share of the state, but `ready` is a local of the constructor and must
  // not be touched once its value is set.
  thread_ = std::thread([state = state_, &ready] {
    state->context = g_main_context_new();
    // GDBus delivers calls in the context that was the thread's default when the object was
    // registered. Without this push before the registration, the handlers would not run in the
    // loop below.
    g_main_context_push_thread_default(state->context);
    state->loop = g_main_loop_new(state->context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      // A connection of its own, not the process-wide one, gives the peer a unique name apart from
      // the client under test, and closing it affects nobody else.
      state->connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    // Without a bus the thread reports the reason and returns before any loop runs, so the
    // constructor's join ends at once.
    if (state->connection == nullptr) {
      ready.set_value(std::string("no bus: ") + (error ? error->message : "?"));
      g_clear_error(&error);
      return;
    }
    state->info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    const char* interface = state->script.screencast ? "org.freedesktop.portal.ScreenCast"
                                                     : "org.freedesktop.portal.Settings";
    // The object is exported before the name is requested, so a client that sees the name owned
    // cannot find it empty.
    g_dbus_connection_register_object(state->connection, "/org/freedesktop/portal/desktop",
                                      g_dbus_node_info_lookup_interface(state->info, interface), &vtable,
                                      state.get(), nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    uint32_t reply = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
    }
    // RequestName answers 1 when the caller has become the primary owner. If the call itself
    // fails, `reply` stays 0 and is reported the same way.
    ready.set_value(reply == 1 ? "" : "the portal name was not granted");
    g_clear_error(&error);
    g_main_loop_run(state->loop);
    // Handlers run only inside the loop, so after it nothing can add to these lists while they are
    // released.
    for (GDBusMethodInvocation* invocation : state->unreplied) g_object_unref(invocation);
    for (auto& held : state->held) g_variant_unref(held.body);
    // Closing makes the bus drop the peer's names, which waiting clients can notice and which
    // frees the portal name for the next peer.
    g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
    g_object_unref(state->connection);
    g_main_context_pop_thread_default(state->context);
  });
  const std::string failure = started.get();
  if (!failure.empty()) {
    thread_.join();
    throw std::runtime_error(failure);
  }
}

PortalPeer::~PortalPeer() {
  // The quit is queued in the peer's own context, so it works even if the thread has not entered
  // g_main_loop_run yet; a direct quit at that moment would be lost when the loop starts.
  g_main_context_invoke(state_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, state_->loop);
  // The thread uses the loop, the context and the interface description until it ends, so they are
  // released only after the join.
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  if (state_->info) g_dbus_node_info_unref(state_->info);
}

// Gives object paths in call order: the portal's main object for ScreenCast methods, the session's
// path for Close.
std::vector<std::string> PortalPeer::paths_of(const std::string& method) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (size_t i = 0; i < state_->calls.size(); ++i) {
    if (state_->calls[i] == method) out.push_back(state_->paths[i]);
  }
  return out;
}

std::vector<std::string> PortalPeer::senders() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders;
}

std::vector<std::string> PortalPeer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

int PortalPeer::count(const std::string& method) const {
  // calls() takes the lock and returns a copy. Locking here as well would deadlock, as the mutex
  // is not recursive.
  const auto all = calls();
  return static_cast<int>(std::count(all.begin(), all.end(), method));
}

// Returns once the bus has handled everything the peer sent before. The work is queued on the
// peer's thread, so a handler already running there finishes first.
void PortalPeer::settle() {
  struct Round {
    GDBusConnection* connection;
    std::promise<void> done;
  } round{state_->connection, {}};
  std::future<void> done = round.done.get_future();
  g_main_context_invoke(state_->context, [](gpointer data) -> gboolean {
    auto* round = static_cast<Round*>(data);
    // The bus handles what one connection sends in order: its answer comes after it passed ours on.
    GVariant* id = g_dbus_connection_call_sync(round->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id) g_variant_unref(id);
    // Set whether or not the bus answered, so the waiting test thread is always let go; `round`
    // lives on its stack until then.
    round->done.set_value();
    return G_SOURCE_REMOVE;
  }, &round);
  done.wait();
}

std::vector<std::string> PortalPeer::held() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& held : state_->held) out.push_back(held.path);
  return out;
}

// Sends the oldest held Response to the client that made the request, so repeated calls go in the
// order of the requests. Calling it with none held throws std::logic_error.
void PortalPeer::release() {
  State::Held held;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->held.empty()) throw std::logic_error("no Response is held");
    // Taken out under the lock but sent outside it, so handlers on the peer's thread are not
    // blocked during the flush.
    held = state_->held.front();
    state_->held.erase(state_->held.begin());
  }
  g_dbus_connection_emit_signal(state_->connection, held.destination.c_str(), held.path.c_str(),
                                "org.freedesktop.portal.Request", "Response", held.body, nullptr);
  // The body is no longer floating, so emitting it did not use up this reference.
  g_variant_unref(held.body);
  g_dbus_connection_flush_sync(state_->connection, nullptr, nullptr);
}

std::string PortalPeer::name() const { return g_dbus_connection_get_unique_name(state_->connection); }

// Sent to no one in particular and without arguments. The flush returns once the signal has left,
// but a monitor may record it later, which is why BusMonitor::through repeats the mark until it
// shows up.
void PortalPeer::mark(const std::string& member) {
  g_dbus_connection_emit_signal(state_->connection, nullptr, "/org/tavrin/test", "org.tavrin.Test", member.c_str(),
                                nullptr, nullptr);
  g_dbus_connection_flush_sync(state_->connection, nullptr, nullptr);
}

}  // namespace tavrin::screen_test
