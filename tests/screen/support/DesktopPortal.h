// Debian's xdg-desktop-portal as the front end, on the session bus the test named, with our scripted
// screen-cast back end (screencast_backend.py) behind it. The including target names the back end and the
// portals folder with tavrin_test_paths (SCREENCAST_BACKEND, PORTALS_DIR). The front end opens the PipeWire
// remote itself, on the daemon of the XDG_RUNTIME_DIR in force when it starts.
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
#include <vector>

#include "PrivatePipewire.h"
#include "SessionBus.h"
#include "TestPaths.h"

namespace tavrin::screen_test {

class DesktopPortal {
 public:
  // `mode` is the back end's: "answer" gives the stream `node`, "hold" leaves the picker open.
  explicit DesktopPortal(const std::string& mode, uint32_t node = 42) {
    char folder[] = "/tmp/tavrin-desktop-portal-XXXXXX";
    if (mkdtemp(folder) != nullptr) logs_ = folder;
    setenv("XDG_CURRENT_DESKTOP", "tavrintest", 1);
    setenv("XDG_DESKTOP_PORTAL_DIR", tavrin::test::testPath(PORTALS_DIR).c_str(), 1);
    backend_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", tavrin::test::testPath(SCREENCAST_BACKEND), mode,
                                 std::to_string(node)},
        logs_ / "backend.log");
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
  void killFrontEnd() { front_.reset(); }
  bool backendSaw(const std::string& line) { return log("backend.log").find(line + "\n") != std::string::npos; }
  // What the front end or the back end wrote, for a failure's message.
  std::string log(const std::string& name) const {
    std::ifstream in(logs_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  static bool eventuallyOwned(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      const std::string answer = session_test::commandOutput(
          "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
          "org.freedesktop.DBus.NameHasOwner " + name + " 2>/dev/null");
      if (answer == "(true,)\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path logs_;
  std::unique_ptr<Child> backend_;
  std::unique_ptr<Child> front_;
  bool ready_ = false;
};

}  // namespace tavrin::screen_test
