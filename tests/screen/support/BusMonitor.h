// dbus-monitor on a private bus, writing to a file until the monitor goes; a test reads what it recorded
// after marking the bus, so that it knows the monitor has seen everything sent before the mark.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "PortalPeer.h"

namespace tavrin::screen_test {

class BusMonitor {
 public:
  explicit BusMonitor(const std::string& address) {
    char name[] = "/tmp/tavrin-monitor-XXXXXX";
    const int out = mkstemp(name);
    path_ = name;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, 1);
      execlp("dbus-monitor", "dbus-monitor", "--address", address.c_str(), nullptr);
      _exit(127);
    }
    close(out);
  }
  ~BusMonitor() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove(path_);
  }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  // Marks the bus until the monitor has shown the mark, then gives what it recorded so far.
  // `peer` is any client with `mark(member)`, as PortalPeer has.
  template <class Marker>
  std::string through(Marker& peer, const std::string& member) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
      peer.mark(member);
      std::this_thread::sleep_for(50ms);
      std::ifstream in(path_);
      std::stringstream all;
      all << in.rdbuf();
      text = all.str();
      if (text.find("member=" + member) != std::string::npos) break;
    }
    return text;
  }

  // The text of the first method call named `member` in what the monitor recorded.
  static std::string call_body(const std::string& text, const std::string& member) {
    const auto at = text.find("member=" + member);
    if (at == std::string::npos) return "";
    const auto end = std::min(text.find("\nmethod ", at), text.find("\nsignal ", at));
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
};

}  // namespace tavrin::screen_test
