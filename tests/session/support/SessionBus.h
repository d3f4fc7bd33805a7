// A private D-Bus session bus for one test: a dbus-daemon of its own, named in DBUS_SESSION_BUS_ADDRESS
// while it lives.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrin::session_test {

class SessionBus {
 public:
  // Standard: the system's session services may be started on demand. None: only what a test runs itself
  // is on the bus (a service installed on the machine, such as the desktop portal, is never started).
  enum class Services { Standard, Own };

  explicit SessionBus(Services services = Services::Standard);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // Ends the daemon under its clients; restart starts a new one listening at the same place.
  void stop();
  void restart();

 private:
  void start();

  std::string command_;
  std::string address_;
  std::string config_;
  pid_t daemon_ = -1;
};

// Runs a shell command and answers what it printed on standard output.
std::string commandOutput(const std::string& command);

}  // namespace tavrin::session_test
