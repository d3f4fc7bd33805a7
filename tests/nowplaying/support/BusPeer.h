// Another program on the test's private session bus: calls the now-playing entry and records the
// signals it sends.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::nowplaying_test {

// A private connection to the current session bus, closed with the peer.
class BusPeer {
 public:
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* connection() const { return connection_; }

  // Calls a method of the entry; the reply (a full reference) or null with `error` set to
  // "<D-Bus error name>: <message>".
  GVariant* call(const char* interface, const char* method, GVariant* parameters, std::string* error = nullptr);
  // The value of one property, printed by GVariant with types; empty when the read failed.
  std::string property(const char* interface, const char* name);
  // Property.Get of the player interface, unboxed (full reference) or null.
  GVariant* playerProperty(const char* name);
  bool nameHasOwner(const char* name);
  // Asks for a name with DO_NOT_QUEUE; whether this peer became its primary owner.
  bool requestName(const char* name);

 private:
  GDBusConnection* connection_ = nullptr;
};

// Another process that owns a bus name until it is ended: Debian's Python with GLib's introspection.
class ForeignOwner {
 public:
  explicit ForeignOwner(const std::string& name);
  ~ForeignOwner() { end(); }
  ForeignOwner(const ForeignOwner&) = delete;
  ForeignOwner& operator=(const ForeignOwner&) = delete;

  // Whether the process became the name's primary owner.
  bool owns() const { return owns_; }
  // Lets the process leave and waits for it: the bus frees the name.
  void end();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool owns_ = false;
};

// One signal from the entry's path: member, the interface argument of PropertiesChanged (else empty)
// and the parameters printed.
struct Signal {
  std::string member;
  std::string changedInterface;
  std::vector<std::string> changedNames;
  std::string parameters;
};

// Subscribes to every signal sent on the entry's path, on a main context of its own that `settle`
// iterates, so that no thread but the test's touches what it records.
class SignalRecorder {
 public:
  SignalRecorder();
  ~SignalRecorder();
  // A round trip to the entry through this connection, then delivery of every signal received before
  // its reply: the entry's signals of a finished operation are all recorded after it.
  std::vector<Signal> settle();

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer);
  GMainContext* context_;
  BusPeer peer_;
  guint subscription_ = 0;
  std::vector<Signal> received_;
};

}  // namespace tavrin::nowplaying_test
