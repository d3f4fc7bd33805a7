// Debian's xdg-desktop-portal as the front end on the session bus named in DBUS_SESSION_BUS_ADDRESS, with
// our scripted screen-cast back end (screencast_backend.py) behind it, found through a portals folder of ours.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "PrivatePipewire.h"

namespace tavrin::screen_test {

class DesktopPortal {
 public:
  // `mode` is the back end's: "answer" gives `node`, "hold" leaves every Start unanswered.
  DesktopPortal(const std::string& mode, const std::string& backend, const std::string& portals,
                uint32_t node = 42) {
    char folder[] = "/tmp/tavrin-desktop-portal-XXXXXX";
    if (mkdtemp(folder) != nullptr) logs_ = folder;
    setenv("XDG_CURRENT_DESKTOP", "tavrintest", 1);
    setenv("XDG_DESKTOP_PORTAL_DIR", portals.c_str(), 1);
    backend_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", backend, mode, std::to_string(node)}, logs_ / "backend.log");
    front_ = std::make_unique<Child>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal"},
                                     logs_ / "front-end.log");
    ready_ = eventuallyOwned("org.freedesktop.portal.Desktop") &&
             eventuallyOwned("org.freedesktop.impl.portal.desktop.tavrintest");
  }
  ~DesktopPortal() {
    front_.reset();
    backend_.reset();
    std::filesystem::remove_all(logs_);
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("XDG_DESKTOP_PORTAL_DIR");
  }
  DesktopPortal(const DesktopPortal&) = delete;
  DesktopPortal& operator=(const DesktopPortal&) = delete;

  bool ready() const { return ready_; }
  // The front end dies without a word, as a crash or a kill leaves it.
  void killFrontEnd() {
    if (front_) front_->stop(SIGKILL);
  }
  // How many Start calls reached the back end, and how many sessions the front end closed there.
  int starts() const { return lines("start"); }
  int closes() const { return lines("close"); }

 private:
  int lines(const std::string& word) const {
    std::ifstream in(logs_ / "backend.log");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == word;
    return count;
  }

  static bool eventuallyOwned(const std::string& name) {
    return wait_until(
        [&] {
          return output_of("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                           "--method org.freedesktop.DBus.NameHasOwner " + name + " 2>/dev/null") == "(true,)\n";
        },
        std::chrono::seconds(10));
  }

  std::filesystem::path logs_;
  std::unique_ptr<Child> backend_;
  std::unique_ptr<Child> front_;
  bool ready_ = false;
};

}  // namespace tavrin::screen_test
