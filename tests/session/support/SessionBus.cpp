#include "SessionBus.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tavrin::session_test {

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

SessionBus::SessionBus() {
  std::string lines = commandOutput("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  auto newline = lines.find('\n');
  if (newline == std::string::npos) throw std::runtime_error("dbus-daemon did not start: " + lines);
  address_ = lines.substr(0, newline);
  daemon_ = static_cast<pid_t>(std::stoi(lines.substr(newline + 1)));
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  if (daemon_ > 0) kill(daemon_, SIGTERM);
}

}  // namespace tavrin::session_test
