/*
 * Runs a private dbus-daemon for a test and publishes its address in DBUS_SESSION_BUS_ADDRESS. The
 * constructor settles the command line, start() runs it through commandOutput() and reads the
 * address and process id from what it prints, and stop() extends the stored command so that the
 * next start() listens at the same place. The destructor blanks the variable, signals a daemon
 * still running and removes the configuration file.
 */
#include "SessionBus.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tavrin::session_test {

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen gives the same empty text as a silent command; start() finds no newline in
  // either and throws.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

namespace {

// A session bus without service directories: nothing is started on demand.
constexpr const char* kBusWithoutServices = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

SessionBus::SessionBus(Services services) {
  // Without --fork the read to end of file in commandOutput() would last as long as the daemon.
  std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1";
  if (services == Services::Own) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/tavrin-bus-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("no bus configuration file");
    config_ = name;
    const std::string text = kBusWithoutServices;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) throw std::runtime_error("the bus configuration was not written");
    command = "dbus-daemon --config-file=" + config_ + " --fork --print-address=1 --print-pid=1";
  }
  command_ = command;
  start();
}

void SessionBus::start() {
  std::string lines = commandOutput(command_);
  // The address is on the first line and the process id on the second:
  // "unix:path=/tmp/a,guid=b\n4711\n" gives daemon_ 4711.
  auto newline = lines.find('\n');
  if (newline == std::string::npos) throw std::runtime_error("dbus-daemon did not start: " + lines);
  address_ = lines.substr(0, newline);
  daemon_ = static_cast<pid_t>(std::stoi(lines.substr(newline + 1)));
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

namespace {

// Gone or a zombie: a daemon that has left removes its socket file, which must happen before the next
// one makes its own there.
bool ended(pid_t pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return true;
  char state = 0;
  // Skips the process id and the name in parentheses: "4711 (dbus-daemon) S" leaves 'S'.
  const bool read = std::fscanf(stat, "%*d (%*[^)]) %c", &state) == 1;
  std::fclose(stat);
  return !read || state == 'Z' || state == 'X';
}

}  // namespace

void SessionBus::stop() {
  if (daemon_ <= 0) return;
  // Drops the guid, which belongs to the old daemon: "unix:path=/tmp/a,guid=b" becomes
  // "unix:path=/tmp/a".
  const std::string listen = address_.substr(0, address_.find(",guid="));
  if (command_.find(" --address=") == std::string::npos) command_ += " --address=" + listen;
  kill(daemon_, SIGTERM);
  // Waits at most about five seconds, 500 steps of 10 ms.
  for (int i = 0; i < 500 && !ended(daemon_); ++i) usleep(10000);
  // Keeps a second stop() and the destructor from signalling a process id that may by then belong
  // to another process.
  daemon_ = -1;
}

void SessionBus::restart() {
  stop();
  start();
}

SessionBus::~SessionBus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  if (daemon_ > 0) kill(daemon_, SIGTERM);
  if (!config_.empty()) unlink(config_.c_str());
}

}  // namespace tavrin::session_test
