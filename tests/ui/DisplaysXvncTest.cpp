// The performance window on the second of two displays. Debian's Xvfb has one RandR output; TigerVNC's Xvnc
// makes an output for each screen a VNC viewer asks for, so this process asks for two over Xvnc's socket, as
// a viewer on a two-monitor desk would, and drives the application's window through the page.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "PanelPage.h"
#include "support/WindowPixels.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "player/compositor/compositor.h"
#include "window.h"

extern char** environ;

namespace tavrin::shell_test {
namespace {

namespace compositor = shell::player::compositor;

// The two screens the viewer asks for: a 1920 × 1080 one and a 1280 × 720 one to its right.
struct Screen {
  uint32_t id;
  uint16_t x, y, width, height;
};
constexpr std::array<Screen, 2> kScreens = {{{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 720}}};

void put16(std::string& out, uint16_t v) { out += char(v >> 8), out += char(v); }
void put32(std::string& out, uint32_t v) { put16(out, uint16_t(v >> 16)), put16(out, uint16_t(v)); }

class VncViewer {
 public:
  explicit VncViewer(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("no VNC socket at " + path);
  }
  ~VncViewer() { close(fd_); }

  std::string read(size_t count) {
    std::string in(count, '\0');
    for (size_t got = 0; got < count;) {
      const ssize_t n = ::read(fd_, in.data() + got, count - got);
      if (n <= 0) throw std::runtime_error("the VNC server closed the connection");
      got += size_t(n);
    }
    return in;
  }
  void write(const std::string& out) {
    if (::write(fd_, out.data(), out.size()) != ssize_t(out.size())) throw std::runtime_error("VNC write failed");
  }

  // RFB 3.8 without security, then a shared session.
  void handshake() {
    read(12);
    write("RFB 003.008\n");
    const std::string types = read(uint8_t(read(1)[0]));
    if (types.find('\x01') == std::string::npos) throw std::runtime_error("the VNC server wants a password");
    write("\x01");
    if (read(4) != std::string(4, '\0')) throw std::runtime_error("the VNC server refused the session");
    write("\x01");
    const std::string init = read(24);
    read((uint8_t(init[20]) << 24) | (uint8_t(init[21]) << 16) | (uint8_t(init[22]) << 8) | uint8_t(init[23]));
  }

  // SetDesktopSize (message 251) after announcing the ExtendedDesktopSize pseudo-encoding (-308).
  void askForScreens(uint16_t width, uint16_t height) {
    std::string encodings = {2, 0};
    put16(encodings, 1);
    put32(encodings, uint32_t(-308));
    write(encodings);
    std::string layout = {char(251), 0};
    put16(layout, width);
    put16(layout, height);
    layout += char(kScreens.size());
    layout += '\0';
    for (const Screen& s : kScreens) {
      put32(layout, s.id);
      put16(layout, s.x);
      put16(layout, s.y);
      put16(layout, s.width);
      put16(layout, s.height);
      put32(layout, 0);
    }
    write(layout);
  }

 private:
  int fd_;
};

pid_t xvncPid = -1;

void stopXvnc() {
  if (xvncPid > 0) {
    kill(xvncPid, SIGTERM);
    waitpid(xvncPid, nullptr, 0);
  }
}

// An Xvnc of this process with the two screens, as DISPLAY; its RandR outputs as `xrandr` lists them.
std::string useTwoScreenDisplay() {
  static const std::string outputs = [] {
    char pattern[] = "/tmp/tavrin-xvnc-XXXXXX";
    const std::string socketPath = std::string(mkdtemp(pattern)) + "/vnc";
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe");
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {"Xvnc",        "-displayfd",    std::to_string(fds[1]), "-geometry",
                                     "1920x1080",   "-depth",        "24",                   "-SecurityTypes",
                                     "None",        "-rfbport",      "-1",                   "-rfbunixpath",
                                     socketPath,    "-nolisten",     "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&xvncPid, "Xvnc", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("could not start Xvnc");
    std::atexit(stopXvnc);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvnc named no display");
    setenv("DISPLAY", (":" + number).c_str(), 1);

    VncViewer viewer(socketPath);
    viewer.handshake();
    viewer.askForScreens(kScreens[1].x + kScreens[1].width, kScreens[0].height);
    // The server answers with the new layout once its outputs are set up; RandR shows them from then on.
    std::string listed;
    for (int attempt = 0; attempt < 500; ++attempt) {
      listed = runCommand("xrandr --query");
      if (std::regex_search(listed, std::regex(R"(\S+ connected (primary )?1280x720\+1920\+0)"))) break;
      g_usleep(10000);
    }
    return listed;
  }();
  return outputs;
}

class UiDisplays : public ui_test::PanelPage {
 protected:
  void SetUp() override {
    outputs_ = useTwoScreenDisplay();
    PanelPage::SetUp();
  }
  void TearDown() override {
    if (main_ != nullptr) page(*main_, "document.getElementById('stop').click(); return null;");
    PanelPage::TearDown();
    compositor::record_context(std::nullopt);
  }

  void openShell() {
    PanelPage::openShell();
    runUntil([] { return compositor::context().has_value(); });
  }
  xcb_window_t mainWindow() { return xWindowOf(main_->window); }

  std::string outputs_;
};

TEST_F(UiDisplays, ThePerformanceWindowOpensInsideTheSecondDisplayAndEscapeClosesIt) {
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  // The server's outputs, each as "<name> (<width> × <height>[, primary])" in RandR's order.
  std::vector<std::string> wanted;
  std::vector<std::array<int, 4>> areas;
  const std::regex connected(R"((\S+) connected (primary )?(\d+)x(\d+)\+(\d+)\+(\d+))");
  for (auto it = std::sregex_iterator(outputs_.begin(), outputs_.end(), connected); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    wanted.push_back(m[1].str() + " (" + m[3].str() + " × " + m[4].str() + (m[2].matched ? ", primary)" : ")"));
    areas.push_back({std::stoi(m[5].str()), std::stoi(m[6].str()), std::stoi(m[3].str()), std::stoi(m[4].str())});
  }
  ASSERT_EQ(areas.size(), 2u) << outputs_;
  ASSERT_EQ(areas[1], (std::array<int, 4>{1920, 0, 1280, 720})) << outputs_;

  openShell();
  // The performance window alone: without the picture in the page, closing it leaves no view.
  choose("preview", false);
  click("start");
  ASSERT_EQ(when(textOf("player-state") + " === 'running'", textOf("player-state")), Json("running"));
  choose("sample", "triangle");
  click("load");
  ASSERT_EQ(when(textOf("player-state") + " === 'running: triangle'", textOf("player-state")),
            Json("running: triangle"));
  const Json displays = when("document.getElementById('display').options.length > 1",
                             "[...document.getElementById('display').options].map((o) => o.textContent)");
  EXPECT_EQ(displays, Json(wanted));

  choose("display", "1");
  click("perform");
  const std::string performing =
      when(textOf("view-status") + ".includes('performing')", textOf("view-status") + " + ' ' + " + textOf("display-error"))
          .get<std::string>();
  EXPECT_NE(performing.find("performing"), std::string::npos) << performing;
  std::vector<Placed> windows;
  runUntil([&] { return !(windows = mappedTopLevels(mainWindow())).empty(); });
  ASSERT_EQ(windows.size(), 1u);
  const Placed& perform = windows[0];
  const auto [ox, oy, ow, oh] = areas[1];
  std::printf("performance window %dx%d+%d+%d on the display at %dx%d+%d+%d\n", perform.width, perform.height,
              perform.x, perform.y, ow, oh, ox, oy);
  EXPECT_GE(perform.x, ox);
  EXPECT_GE(perform.y, oy);
  EXPECT_LE(perform.x + perform.width, ox + ow);
  EXPECT_LE(perform.y + perform.height, oy + oh);
  // The player draws there: the triangle's yellow at the window's centre.
  runUntil([&] {
    const auto pixel = windowPixel(perform.window, perform.width / 2, perform.height / 2);
    return std::abs(pixel[0] - 255) <= 3 && std::abs(pixel[1] - 200) <= 3 && pixel[2] <= 3;
  });

  // Escape, typed into the performance window, ends the performance.
  constexpr uint8_t kEscape = 9;  // in the server's default keymap
  xcb_set_input_focus(xServer(), XCB_INPUT_FOCUS_PARENT, perform.window, XCB_CURRENT_TIME);
  for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE})
    xcb_test_fake_input(xServer(), type, kEscape, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(xServer(), xcb_get_input_focus(xServer()), nullptr));
  EXPECT_EQ(when("!" + textOf("view-status") + ".includes('performing')", textOf("view-status")),
            Json("View: not attached"));
  runUntil([&] { return mappedTopLevels(mainWindow()).empty(); });
}

}  // namespace
}  // namespace tavrin::shell_test
