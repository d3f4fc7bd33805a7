/*
 * Sets up a private X11 desktop in a temporary folder and works an application on it the way a
 * person would. Desktop points the process environment at that folder, then starts the X server,
 * buses, window manager and optional sound in that order, since later programs find the earlier
 * ones through the environment. App starts the application and a separate probe process, asks the
 * probe for control states and positions in lines of JSON, and has Desktop send fake pointer and
 * key input there. Results are polled with eventually(), as the other processes react in their own
 * time. The environment belongs to the whole process, so two Desktops alive at once would
 * overwrite each other's DISPLAY.
 */
#include "Desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Processes.h"
#include "TestPaths.h"

// Read anew at each spawn, so a program gets the variables as setenv left them just before it was
// started.
extern char** environ;

namespace tavrin::ship_test {

// The tolerance is inclusive and applies to each channel by itself: with 3, a wanted 250 accepts
// 253 and rejects 254, however close the other two channels are.
bool near(const Rgb& seen, const Rgb& wanted, int tolerance) {
  for (size_t i = 0; i < 3; ++i) {
    if (std::abs(seen[i] - wanted[i]) > tolerance) return false;
  }
  return true;
}

std::string text(const Rgb& colour) {
  return std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," + std::to_string(colour[2]);
}

// The condition runs at least once, even with a limit of zero, and the clock is looked at only
// after it has failed. A slow condition can therefore overrun the limit, and one that comes true
// in its last run still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Returns what the command wrote to its standard output; standard error is not captured, which is
// why many callers redirect it. If the shell cannot be started the result is empty and status is
// left untouched. A command ended by a signal gives status -1.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

std::string buildPath(const char* path) { return tavrin::test::testPath(path); }

namespace {

// The screens a VNC viewer on a two-monitor desk asks for: 1920 × 1080 and 1280 × 720 to its right.
struct Screen {
  uint32_t id;
  uint16_t x, y, width, height;
};
// The second screen starts at x = 1920, where the first one ends. startXvnc() looks for the same
// numbers in xrandr's output as 1280x720+1920+0, so the two places have to change together.
constexpr std::array<Screen, 2> kScreens = {{{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 720}}};

// RFB sends its integers with the high byte first: 1920 is 0x0780 and goes out as 07 80. put32
// builds on this by sending the upper half before the lower.
void put16(std::string& out, uint16_t v) { out += char(v >> 8), out += char(v); }
void put32(std::string& out, uint32_t v) { put16(out, uint16_t(v >> 16)), put16(out, uint16_t(v)); }

// Just enough of a VNC viewer to ask Xvnc for a layout of screens: Xvnc makes a RandR output for each.
class VncViewer {
 public:
  explicit VncViewer(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("no VNC socket at " + path);
    }
  }
  ~VncViewer() { close(fd_); }

  // A stream socket may hand over fewer bytes than asked for, so this loops until exactly count
  // have arrived. A count of zero returns an empty string without touching the socket.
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

  // RFB 3.8 without security, a shared session, then SetDesktopSize (message 251) after announcing the
  // ExtendedDesktopSize pseudo-encoding (-308).
  void askForScreens() {
    // The server speaks first, with a version line of 12 bytes. Each read here has to take exactly
    // the bytes of its message, or the ones after it would start in the wrong place.
    read(12);
    write("RFB 003.008\n");
    // The inner read gets one byte, the number of security types, and the outer one gets that many
    // type bytes. The cast keeps a count above 127 from turning negative. Type 1 in that list
    // means no authentication.
    const std::string types = read(uint8_t(read(1)[0]));
    if (types.find('\x01') == std::string::npos) throw std::runtime_error("the VNC server wants a password");
    write("\x01");
    // The security result is a 32-bit number in which zero means accepted.
    if (read(4) != std::string(4, '\0')) throw std::runtime_error("the VNC server refused the session");
    write("\x01");
    // The fixed part of the server's greeting is 24 bytes long. Its last four, at 20 to 23, give
    // the length of the desktop name that follows, which is read and dropped.
    const std::string init = read(24);
    read((uint8_t(init[20]) << 24) | (uint8_t(init[21]) << 16) | (uint8_t(init[22]) << 8) | uint8_t(init[23]));
    // The message type 2 and a padding byte, then the number of encodings (one) and the encoding
    // itself as a signed 32-bit number in two's complement.
    std::string encodings = {2, 0};
    put16(encodings, 1);
    put32(encodings, uint32_t(-308));
    write(encodings);
    std::string layout = {char(251), 0};
    // The desktop's full size comes before the list of screens: 1920 + 1280 = 3200 wide, and 1080
    // high because the first screen is the taller one. A layout with another arrangement needs
    // another sum here.
    put16(layout, kScreens[1].x + kScreens[1].width);
    put16(layout, kScreens[0].height);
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

// Reads the display number an X server writes to the descriptor it was given.
std::string displayNumberFrom(int fd) {
  // Blocks until the server writes its newline or the pipe ends. The end shows only when no
  // process holds the write side any more, so the caller must close its own copy first; otherwise
  // a server that dies early would leave this waiting for ever.
  std::string number;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fd);
  if (number.empty()) throw std::runtime_error("the X server named no display");
  return ":" + number;
}

}  // namespace

// The order matters. The variables are saved and replaced before anything is spawned, because
// children inherit them. The X server comes next, as the connection, the buses' programs and the
// window manager need DISPLAY.
Desktop::Desktop(Options options) {
  char pattern[] = "/tmp/tavrin-desktop-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no folder for the desktop");
  root_ = pattern;
  home_ = root_ / "home";
  for (const char* sub : {"run", "home/.config", "home/.local/share", "home/.local/state", "home/.cache"}) {
    std::filesystem::create_directories(root_ / sub);
  }
  // The runtime directory is meant to be open to its owner alone, while create_directories leaves
  // the mode to the umask.
  chmod((root_ / "run").c_str(), 0700);
  const std::map<std::string, std::string> session = {
      {"XDG_RUNTIME_DIR", (root_ / "run").string()},  {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()}, {"XDG_DATA_HOME", (home_ / ".local/share").string()},
      {"XDG_STATE_HOME", (home_ / ".local/state").string()}, {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"GSETTINGS_BACKEND", "memory"}};
  // The list also names variables that are set later on, such as DISPLAY and PULSE_SERVER. One
  // that was not set is kept as nullopt, so that the destructor unsets it again instead of leaving
  // it empty. A further variable changed by this class has to be added here to be restored.
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "XDG_CACHE_HOME", "GSETTINGS_BACKEND", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                           "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "PULSE_SERVER", "PIPEWIRE_REMOTE"}) {
    const char* value = getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& [name, value] : session) setenv(name.c_str(), value.c_str(), 1);
  // Values inherited from the session the tests run in would lead programs past this desktop to
  // that session's sound server or accessibility bus.
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "PULSE_SERVER", "PIPEWIRE_REMOTE"}) unsetenv(name);

  options.twoOutputs ? startXvnc() : startXvfb();
  // A null name makes xcb take the display from DISPLAY, which the call above has just set.
  // xcb_connect does not return null on failure, so the error has to be asked for.
  x_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x_)) throw std::runtime_error("no connection to the desktop's X server");
  rootWindow_ = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;

  // The session bus, then the accessibility bus its launcher starts (a screen reader's way in).
  const std::string lines = run("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  // The daemon prints its address on the first line and its process id on the second. With --fork
  // the foreground process exits, which lets run() come back while the daemon goes on.
  const auto newline = lines.find('\n');
  if (newline == std::string::npos) throw std::runtime_error("dbus-daemon did not start: " + lines);
  setenv("DBUS_SESSION_BUS_ADDRESS", lines.substr(0, newline).c_str(), 1);
  // Having forked away, the daemon is not a child of this process. The destructor's kill still
  // reaches it, while waitpid on it returns an error at once.
  children_.push_back(static_cast<pid_t>(std::stoi(lines.substr(newline + 1))));
  spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
  if (!eventually([] {
        return run("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                   "org.a11y.Bus.GetAddress 2>/dev/null")
                   .find("unix:") != std::string::npos;
      })) {
    throw std::runtime_error("the accessibility bus did not come up");
  }

  spawn({"openbox", "--sm-disable"}, (root_ / "openbox.log").string());
  // A window manager following the EWMH convention sets this property on the root window, so
  // finding it there shows that one has taken charge.
  if (!eventually([] { return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; })) {
    throw std::runtime_error("the window manager did not start");
  }
  if (options.sound) startSound();
}

void Desktop::startXvfb() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("no pipe");
  // The server must inherit the write end, whose number it gets as an argument, but not the read
  // end, which is closed when it starts.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  // With this copy gone the server holds the write end alone, so its death ends the read in
  // displayNumberFrom().
  close(fds[1]);
  setenv("DISPLAY", displayNumberFrom(fds[0]).c_str(), 1);
}

void Desktop::startXvnc() {
  const std::string socketPath = (root_ / "vnc").string();
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("no pipe");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The server listens on a socket in the desktop's own folder in place of a TCP port, so the
  // viewer below needs nothing but the path.
  spawn({"Xvnc", "-displayfd", std::to_string(fds[1]), "-geometry", "1920x1080", "-depth", "24", "-SecurityTypes",
         "None", "-rfbport", "-1", "-rfbunixpath", socketPath, "-nolisten", "tcp"});
  close(fds[1]);
  setenv("DISPLAY", displayNumberFrom(fds[0]).c_str(), 1);
  // The viewer stays connected until this function returns, thus also while xrandr is polled for
  // the new layout.
  VncViewer viewer(socketPath);
  viewer.askForScreens();
  // The server answers with the new layout once its outputs are set up; RandR shows them from then on.
  if (!eventually([] {
        return std::regex_search(run("xrandr --query"), std::regex(R"(\S+ connected (primary )?1280x720\+1920\+0)"));
      })) {
    throw std::runtime_error("Xvnc made no second output: " + run("xrandr --query"));
  }
}

void Desktop::startSound() {
  spawn({"pipewire"}, (root_ / "pipewire.log").string());
  // PipeWire puts its socket in XDG_RUNTIME_DIR. It has to be there before the session manager and
  // the PulseAudio server start, since both connect to it.
  if (!eventually([&] { return std::filesystem::exists(root_ / "run/pipewire-0"); })) {
    throw std::runtime_error("pipewire did not start");
  }
  spawn({"wireplumber"}, (root_ / "wireplumber.log").string());
  spawn({"pipewire-pulse"}, (root_ / "pipewire-pulse.log").string());
  // Set before the first pactl call, and inherited by applications started later, so that all of
  // them talk to this sound server.
  setenv("PULSE_SERVER", ("unix:" + (root_ / "run/pulse/native").string()).c_str(), 1);
  if (!eventually([] { return run("pactl info 2>/dev/null").find("Server Name") != std::string::npos; })) {
    throw std::runtime_error("pipewire-pulse did not answer");
  }
  run("pactl load-module module-null-sink sink_name=speakers >/dev/null");
  // wireplumber takes its placeholder sink away once a real one exists.
  if (!eventually([] { return run("pactl list short sinks | awk '{print $2}'") == "speakers\n"; })) {
    throw std::runtime_error("the sinks are " + run("pactl list short sinks"));
  }
  run("pactl set-default-sink speakers");
}

// Looks the program up in PATH and records its process id in children_, by which the destructor
// ends it. The arguments are copied because argv wants writable strings. posix_spawnp returns its
// error code instead of setting errno.
pid_t Desktop::spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after the open, so that standard error goes to the log as well and both streams share
  // one file position.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + args[0]);
  children_.push_back(pid);
  return pid;
}

// The programs are stopped first, then the folder they write to is removed, and the environment is
// put back last. Nothing here may throw, hence the error_code passed to remove_all.
Desktop::~Desktop() {
  if (x_ != nullptr) xcb_disconnect(x_);
  // In reverse order of starting, because later programs rely on the earlier ones: the window
  // manager goes before the X server.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) kill(*it, SIGTERM);
  // Collects those that have already exited, without waiting; the rest are waited for after the
  // sweep below.
  for (pid_t pid : children_) waitpid(pid, nullptr, WNOHANG);
  // What the desktop's programs started in turn carries its folder in its environment.
  using test::processesNaming;
  const std::string mark = "XDG_RUNTIME_DIR=" + (root_ / "run").string();
  for (pid_t pid : processesNaming(mark)) kill(pid, SIGTERM);
  if (!eventually([&] { return processesNaming(mark).empty(); }, 5s)) {
    for (pid_t pid : processesNaming(mark)) kill(pid, SIGKILL);
  }
  // This wait blocks. It can, because the spawned programs inherited XDG_RUNTIME_DIR too and so
  // fall under the sweep above, with SIGKILL for those still there after 5 seconds.
  for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

Rgb Desktop::pixel(int x, int y) { return pixels({x, y, 1, 1}).at(x, y); }

// One request for the whole box, so that every point of it comes from the same moment.
Desktop::Image Desktop::pixels(const Box& box) {
  Image out;
  out.box = box;
  // The X server refuses a box that reaches beyond the root window, and the reply is then null.
  // The caller gets an image with its box set and no colours.
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      x_, xcb_get_image(x_, XCB_IMAGE_FORMAT_Z_PIXMAP, rootWindow_, int16_t(box.x), int16_t(box.y),
                        uint16_t(box.width), uint16_t(box.height), ~0u),
      nullptr);
  if (image == nullptr) return out;
  const size_t count = size_t(box.width) * size_t(box.height);
  // Pixels are taken as four bytes each, blue first and the fourth unused, with rows that need no
  // padding. In a box 10 wide the point (3, 2) is i = 23, so its blue, green and red are bytes 92,
  // 93 and 94. Shorter data leaves the colours empty.
  if (size_t(xcb_get_image_data_length(image)) >= 4 * count) {
    const uint8_t* bgrx = xcb_get_image_data(image);
    out.colours.resize(count);
    for (size_t i = 0; i < count; ++i) out.colours[i] = {bgrx[4 * i + 2], bgrx[4 * i + 1], bgrx[4 * i]};
  }
  std::free(image);
  return out;
}

// Looks at the direct children of the root window. With popups set it returns those that bypass
// the window manager (override-redirect), such as menus, and otherwise the ones that do not.
// Windows can vanish between two requests, so a null reply skips that window.
std::vector<Box> Desktop::topLevels(bool popups) {
  std::vector<Box> out;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x_, xcb_query_tree(x_, rootWindow_), nullptr);
  if (tree == nullptr) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(x_, xcb_get_window_attributes(x_, children[i]), nullptr);
    const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                       bool(attributes->override_redirect) == popups;
    std::free(attributes);
    if (!shown) continue;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(x_, xcb_get_geometry(x_, children[i]), nullptr);
    if (geometry == nullptr) continue;
    // The window manager's and the toolkit's own windows are 1 × 1 or off the screen.
    if (geometry->width > 1 && geometry->height > 1 && geometry->x + geometry->width > 0 &&
        geometry->y + geometry->height > 0) {
      out.push_back({geometry->x, geometry->y, geometry->width, geometry->height});
    }
    std::free(geometry);
  }
  std::free(tree);
  return out;
}

namespace {

// A round trip: the server answers requests in order, so once the reply is here it has handled
// everything sent before. The answer itself is not used.
void settle(xcb_connection_t* x) {
  xcb_flush(x);
  std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
}

// The key symbols of the names the tests type; a single character stands for itself (Latin-1).
uint32_t keysymOf(const std::string& name) {
  static const std::map<std::string, uint32_t> named = {
      {"Escape", 0xff1b}, {"Return", 0xff0d}, {"Tab", 0xff09}, {"BackSpace", 0xff08}, {"Delete", 0xffff},
      {"Home", 0xff50},   {"End", 0xff57},    {"Up", 0xff52},  {"Down", 0xff54},      {"Left", 0xff51},
      {"Right", 0xff53},  {"space", 0x20},    {"ctrl", 0xffe3}, {"shift", 0xffe1},     {"alt", 0xffe9},
      {"F4", 0xffc1}};
  if (auto it = named.find(name); it != named.end()) return it->second;
  // Without the cast a byte above 127 could be sign-extended: 0xe9 has to stay 0xe9 and not become
  // 0xffffffe9.
  if (name.size() == 1) return static_cast<unsigned char>(name[0]);
  throw std::runtime_error("no key named " + name);
}

}  // namespace

// Finds the key that gives a symbol under the server's present keyboard mapping and tells whether
// shift is needed for it. Column 0 holds the plain symbols and column 1 the shifted ones, and
// column 0 is searched in full first, so a key that needs no shift wins.
uint8_t Desktop::keycodeOf(uint32_t keysym, bool* shifted) {
  const xcb_setup_t* setup = xcb_get_setup(x_);
  const uint8_t first = setup->min_keycode;
  const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* mapping =
      xcb_get_keyboard_mapping_reply(x_, xcb_get_keyboard_mapping(x_, first, count), nullptr);
  if (mapping == nullptr) throw std::runtime_error("no keyboard mapping");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
  const int per = mapping->keysyms_per_keycode;
  uint8_t found = 0;
  for (int column = 0; column < std::min(per, 2) && found == 0; ++column) {
    for (int code = 0; code < count; ++code) {
      // The table has one row of per symbols for each keycode, starting at the lowest keycode.
      // With first = 8, row 30 belongs to keycode 38.
      if (syms[code * per + column] == keysym) {
        found = uint8_t(first + code);
        *shifted = column == 1;
        break;
      }
    }
  }
  std::free(mapping);
  if (found == 0) throw std::runtime_error("no key gives the symbol " + std::to_string(keysym));
  return found;
}

void Desktop::pressKeycode(uint8_t code, bool down) {
  xcb_test_fake_input(x_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  settle(x_);
  // Spaces the key events out, as settle() tells only that the X server has them, not that the
  // application does.
  std::this_thread::sleep_for(10ms);
}

void Desktop::key(const std::string& name) {
  // "ctrl+a": the modifiers held around the last key.
  std::vector<std::string> parts;
  std::stringstream in(name);
  // An empty part stands for the plus key itself: "ctrl++" splits into "ctrl" and an empty part,
  // giving ctrl and +, and "+" alone gives one empty part. The name must not be empty, since the
  // last part is used below without a check.
  for (std::string part; std::getline(in, part, '+');) parts.push_back(part.empty() ? "+" : part);
  std::vector<uint8_t> held;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    bool shifted = false;
    held.push_back(keycodeOf(keysymOf(parts[i]), &shifted));
    pressKeycode(held.back(), true);
  }
  bool shifted = false;
  const uint8_t code = keycodeOf(keysymOf(parts.back()), &shifted);
  // This lookup writes to shifted as well and clears it when the shift key is found in column 0.
  // From here on the code in shift decides, with 0, which is no valid keycode, meaning that shift
  // is not needed.
  const uint8_t shift = shifted ? keycodeOf(0xffe1, &shifted) : 0;
  if (shift != 0) pressKeycode(shift, true);
  pressKeycode(code, true);
  pressKeycode(code, false);
  if (shift != 0) pressKeycode(shift, false);
  // Modifiers are let go in the reverse order of pressing, after the last key has been released.
  for (auto it = held.rbegin(); it != held.rend(); ++it) pressKeycode(*it, false);
}

void Desktop::type(const std::string& text) {
  // Each byte is typed as one key, so the text has to be made of single-byte characters. A plus
  // sign gets through key() as an empty part.
  for (char c : text) key(c == ' ' ? "space" : std::string(1, c));
}

void Desktop::clickAt(int x, int y) {
  xcb_test_fake_input(x_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, rootWindow_, int16_t(x), int16_t(y), 0);
  // The pointer has to have arrived, and the application needs a moment to notice it, before the
  // button goes down; the press carries no position of its own.
  settle(x_);
  std::this_thread::sleep_for(30ms);
  for (const uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
    xcb_test_fake_input(x_, type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    settle(x_);
    std::this_thread::sleep_for(30ms);
  }
}

// X reports the wheel as buttons: 4 is up, 5 down, 6 left and 7 right. One press and release is
// one notch, and its size on the page is up to the application.
void Desktop::scrollAt(int x, int y, uint8_t button) {
  xcb_test_fake_input(x_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, rootWindow_, int16_t(x), int16_t(y), 0);
  for (const uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
    xcb_test_fake_input(x_, type, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  settle(x_);
  std::this_thread::sleep_for(40ms);
}

// ---- the application ----

App::App(Desktop& desktop, Options options) : desktop_(desktop) {
  // The launcher, if given, comes first and runs the application as its argument; pid_ is then the
  // launcher's process.
  std::vector<std::string> args = options.launcher;
  args.push_back(options.executable.empty() ? buildPath(TAVRIN_EXECUTABLE) : options.executable);
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item = *entry;
    // A variable named in the options replaces the inherited one. Were both kept, it would be up
    // to the program which of the two it sees.
    if (!options.environment.contains(item.substr(0, item.find('=')))) environment.push_back(item);
  }
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  // These arrays point into the strings of args and environment, so neither vector may change
  // until the process has been spawned.
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);

  char name[] = "/tmp/tavrin-app-stderr-XXXXXX";
  const int log = mkstemp(name);
  if (log < 0) throw std::runtime_error("no file for the application's output");
  stderrPath_ = name;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(log);
  if (rc != 0) throw std::runtime_error("could not start " + args.front());

  // The screen reader, a process of its own.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The probe must not keep its own copy of the write end of its input, or it would not see the
  // end of input when toProbe_ is closed.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string python = "/usr/bin/python3", script = buildPath(TAVRIN_SHIP_PAGE_PROBE);
  char* probeArgv[] = {python.data(), script.data(), nullptr};
  // The probe gets this process's environment, not envp: the overrides in the options are meant
  // for the application alone.
  const int probeRc = posix_spawn(&probe_, python.c_str(), &actions, nullptr, probeArgv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The probe's ends are closed here, so that reading from it reports the end of the stream once
  // it has exited.
  close(in[0]);
  close(out[1]);
  if (probeRc != 0) throw std::runtime_error("the screen reader did not start");
  toProbe_ = fdopen(in[1], "w");
  fromProbe_ = fdopen(out[0], "r");
}

App::~App() {
  if (toProbe_ != nullptr) fclose(toProbe_);
  if (fromProbe_ != nullptr) fclose(fromProbe_);
  if (probe_ > 0) {
    kill(probe_, SIGTERM);
    waitpid(probe_, nullptr, 0);
  }
  if (running()) {
    kill(pid_, SIGTERM);
    // Tests whether there is an exit code, not its value: an exit with code 0 also counts as gone.
    if (!waitForExit(10s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(stderrPath_, ignored);
}

// One line of JSON out, one line back, and the next question only after the answer. dump() without
// indentation writes no line breaks. The flush is needed because the stream is buffered and the
// probe would otherwise wait for a question still held here.
Json App::request(const Json& question) {
  const std::string line = question.dump() + "\n";
  if (fputs(line.c_str(), toProbe_) < 0 || fflush(toProbe_) != 0) throw std::runtime_error("the screen reader left");
  std::string answer;
  for (int c; (c = fgetc(fromProbe_)) != EOF && c != '\n';) answer.push_back(char(c));
  if (answer.empty()) throw std::runtime_error("the screen reader said nothing");
  return Json::parse(answer);
}

Json App::read(const std::string& id) { return request({{"find", id}}); }

Json App::controls() { return request({{"controls", true}}); }

std::string App::text(const std::string& id) {
  const Json found = read(id);
  // A control that is not found and one without text both give an empty string; callers that must
  // tell them apart use read().
  return found.value("found", false) ? found.value("text", std::string()) : std::string();
}

namespace {

Box boxOf(const Json& array) { return {array[0].get<int>(), array[1].get<int>(), array[2].get<int>(), array[3].get<int>()}; }

}  // namespace

// More than the page's scroll bars take (classic ones, about 16 pixels wide with their border).
constexpr int kScrollBarRoom = 24;

// Each pass reads the control's position and either accepts it or scrolls one notch and tries
// again. Acceptance takes a box inside the view, a middle clear of the scroll bars, and the same
// box as in the pass before. In a view of 1000 × 600 at the origin the middle has to be left of
// 976 and above 576.
Box App::show(const std::string& id) {
  Box box, before;
  bool shown = eventually([&] {
    const Json found = read(id);
    if (!found.value("found", false) || !found.contains("view")) return false;
    before = box;
    box = boxOf(found["box"]);
    const Box view = boxOf(found["view"]);
    if (box.width <= 0 || box.height <= 0) return false;
    // The page's own scroll bars lie along its right and bottom edges, over what they pass: the middle of
    // the control, where the pointer goes, is to be clear of them.
    const bool clear = box.centreX() < view.x + view.width - kScrollBarRoom &&
                       box.centreY() < view.y + view.height - kScrollBarRoom;
    // Where it stays: a page still laying itself out moves its controls from under the pointer.
    if (view.contains(box) && clear) return box.x == before.x && box.y == before.y && box.width == before.width;
    if (view.contains(box)) {
      // In view, but with its middle under a scroll bar: one notch down if the bottom bar is in
      // the way, otherwise one to the right.
      desktop_.scrollAt(view.centreX(), view.centreY(), box.centreY() >= view.y + view.height - kScrollBarRoom ? 5 : 7);
      return false;
    }
    // Scrolled towards it with the wheel, over the page.
    if (box.y < view.y || box.y + box.height > view.y + view.height) {
      // The vertical direction is settled before the horizontal one. In a view from 100 to 700, a
      // box from 680 to 720 ends too low and scrolls down; one starting above 100 scrolls up.
      desktop_.scrollAt(view.centreX(), view.centreY(), box.y + box.height > view.y + view.height ? 5 : 4);
    } else {
      desktop_.scrollAt(view.centreX(), view.centreY(), box.x + box.width > view.x + view.width ? 7 : 6);
    }
    return false;
  });
  if (!shown) throw std::runtime_error("the page does not show #" + id + ": " + read(id).dump());
  return box;
}

std::string App::waitForText(const std::string& id, const std::function<bool(const std::string&)>& holds,
                             std::chrono::milliseconds limit) {
  // Returns the last text seen whether or not the condition came to hold, so callers compare it
  // again and can put it in their message.
  std::string seen;
  eventually([&] { return holds(seen = text(id)); }, limit);
  return seen;
}

void App::click(const std::string& id) {
  // As a person waits for a control the page has not enabled yet (and clicks anyway after a while).
  eventually([&] {
    const Json states = read(id).value("states", Json::array());
    return std::find(states.begin(), states.end(), "enabled") != states.end();
  }, 10s);
  // The position is looked up after the wait, since the page may have moved the control meanwhile.
  // show() throws if it cannot bring the control into view.
  const Box box = show(id);
  desktop_.clickAt(box.centreX(), box.centreY());
}

// Clicks at least once, without asking done first, and up to three times in all. It suits controls
// for which a repeated click does no harm.
bool App::clickUntil(const std::string& id, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    click(id);
    if (eventually(done, 10s)) return true;
  }
  return false;
}

void App::check(const std::string& id, bool on) {
  auto checked = [&] {
    const Json states = read(id).value("states", Json::array());
    return std::find(states.begin(), states.end(), "checked") != states.end();
  };
  // A click flips the box, so one already in the wanted state must be left alone.
  if (checked() == on) return;
  click(id);
  if (!eventually([&] { return checked() == on; }, 10s)) throw std::runtime_error("#" + id + " did not change");
}

void App::choose(const std::string& id, const std::string& entry) {
  auto name = [&] { return read(id).value("name", std::string()); };
  // A list named by its label ends its name with the entry shown; one named outright says it by the entry
  // the screen reader finds selected.
  auto chosen = [&] {
    const Json found = read(id);
    const Json options = found.value("options", Json::array());
    const int selected = found.value("selected", -1);
    const std::string named = found.value("name", std::string());
    bool byLabel = false;
    // For a name "Sample Piano" with "Piano" among the options the name decides. If it ends with
    // none of the options, the selected index does.
    for (const auto& option : options) byLabel = byLabel || named.ends_with(option.get<std::string>());
    if (byLabel) return named.ends_with(entry);
    return selected >= 0 && size_t(selected) < options.size() && options[size_t(selected)] == entry;
  };
  if (chosen()) return;
  // The list opens under the pointer; an arrow key moves from the entry chosen now and Return takes it. Its
  // window goes before anything else is clicked: a click while it closes could land on it.
  auto pick = [&](const char* key, int times) {
    // Opens the list, moves the given number of entries and confirms. With times at zero, Return
    // simply takes the entry already marked.
    click(id);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < times; ++i) desktop_.key(key);
    desktop_.key("Return");
    eventually([&] { return desktop_.topLevels(true).empty(); }, 5s);
  };
  const Json found = read(id);
  const Json options = found.value("options", Json::array());
  const auto at = std::find(options.begin(), options.end(), entry);
  if (at != options.end() && found.value("selected", -1) >= 0) {
    // With the entry at index 5 and index 2 selected, this is 3 presses of Down; at index 1 it is
    // -1, one press of Up.
    const int steps = int(at - options.begin()) - found.value("selected", 0);
    pick(steps > 0 ? "Down" : "Up", std::abs(steps));
    if (eventually(chosen, 10s)) return;
  }
  // An entry the screen reader does not list: the list is walked one entry at a time, down and then up.
  for (const char* direction : {"Down", "Up"}) {
    // The list is opened and closed again for each step, because the entry reached is read from
    // the control's name afterwards. A name unchanged after 2 seconds is taken as the end of the
    // list, and 64 steps bound each direction.
    for (int step = 0; step < 64; ++step) {
      const std::string before = name();
      pick(direction, 1);
      eventually([&] { return name() != before; }, 2s);
      if (chosen()) return;
      if (name() == before) break;  // the end of the list
    }
  }
  throw std::runtime_error("#" + id + " did not take \"" + entry + "\": " + read(id).dump());
}

void App::fill(const std::string& id, const std::string& value) {
  // As a person types once the caret is in the field: on a loaded machine the page can take a click
  // some time after the window has, and keys sent before it go to the field that had the focus.
  auto focused = [&] {
    const Json states = read(id).value("states", Json::array());
    return std::find(states.begin(), states.end(), "focused") != states.end();
  };
  // A field that has the focus already is not clicked. Otherwise there are up to three clicks,
  // each with 5 seconds to take effect.
  for (int attempt = 0; attempt < 3 && !focused(); ++attempt) {
    click(id);
    eventually(focused, 5s);
  }
  if (!focused()) throw std::runtime_error("#" + id + " does not take the focus when clicked: " + read(id).dump());
  // Selects what the field holds, so that the first typed character replaces it.
  desktop_.key("ctrl+a");
  desktop_.type(value);
  // As a person looks at the field before going on: the page takes the keys after the window has.
  if (!eventually([&] { return text(id) == value; }, 10s)) {
    throw std::runtime_error("#" + id + " shows \"" + text(id) + "\", not what was typed");
  }
}

void App::startPlayer() {
  click("start");
  const std::string state = waitForText("player-state", [](const std::string& t) { return t == "running"; }, 60s);
  if (state != "running") {
    // The application's own output goes into the message, since its file is removed with the App.
    throw std::runtime_error("the player did not start: " + state + " " + text("player-error") + "\n" + standardError());
  }
}

// entry is what the list shows, and name is what the player's state shows after loading; the two
// may differ.
void App::loadSample(const std::string& entry, const std::string& name) {
  choose("sample", entry);
  click("load");
  const std::string state = waitForText("player-state", "running: " + name);
  if (state != "running: " + name) {
    throw std::runtime_error("the sample did not load: " + state + " " + text("player-error"));
  }
}

std::string App::standardError() { return test::readText(stderrPath_); }

// Asking also collects the process once it has ended. That works only once for a process id, so
// the exit code is kept and later calls answer from it without touching the id again.
bool App::running() {
  if (exitCode_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // A death by signal is given as the shell gives it: SIGTERM, number 15, becomes 143.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Returns an empty optional if the application is still running at the limit, and does not stop
// it.
std::optional<int> App::waitForExit(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit);
  return exitCode_;
}

}  // namespace tavrin::ship_test
