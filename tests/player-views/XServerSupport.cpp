/*
 * Runs a private Xvfb server for the tests and drives it over XCB. The PrivateXServer constructor
 * starts the process and learns its display number through a pipe; connect and run then use that
 * number. The window and fake input helpers end in a sync, so the server has handled their
 * requests when they return. EventPump passes events to a handler on its own thread, so a test
 * waits for their effects with eventually. Destroy a pump before disconnecting its connection,
 * since its thread keeps polling it.
 */
#include "XServerSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace tavrin::player::xtesting {

PrivateXServer::PrivateXServer() : PrivateXServer(std::vector<std::string>{}) {}

// Blocks until the server reports its display number or exits. display_ is set only when a number
// arrived.
PrivateXServer::PrivateXServer(const std::vector<std::string>& extraArguments) {
  int fds[2];
  // Close-on-exec on both ends keeps the child from inheriting the read end.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // The write end must survive the exec: a dup without close-on-exec.
  const int writeEnd = dup(fds[1]);
  close(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(writeEnd), "-screen", "0",
                                   "1024x768x24", "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extraArguments.begin(), extraArguments.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own copy, or the read loop below would never see end of file if the
  // server exits without writing a number.
  close(writeEnd);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified; -1 tells the destructor there is nothing to stop.
    pid_ = -1;
    close(fds[0]);
    return;
  }
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() {
  // The check matters because kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child so that no zombie is left behind.
    waitpid(pid_, nullptr, 0);
  }
}

xcb_connection_t* PrivateXServer::connect() const {
  xcb_connection_t* connection = xcb_connect(display_.c_str(), nullptr);
  // xcb_connect returns an object even on failure, and that object must be released too. On
  // success the caller owns the connection.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  return connection;
}

// For display :7 and command "xset q" the shell runs "DISPLAY=:7 xset q >/dev/null 2>&1". The
// result is the status from std::system, where 0 means success.
int PrivateXServer::run(const std::string& command) const {
  const std::string line = "DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1";
  return std::system(line.c_str());
}

xcb_screen_t* firstScreen(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
}

std::array<uint8_t, 3> serverPixel(xcb_connection_t* connection, xcb_window_t window, int16_t x, int16_t y) {
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, 1, 1, ~0u), nullptr);
  // A failed request reads as black, so a test should look for some other colour.
  if (!reply) return {0, 0, 0};
  const uint8_t* data = xcb_get_image_data(reply);
  // The pixel bytes arrive as blue, green, red, so they are reversed here.
  std::array<uint8_t, 3> rgb{data[2], data[1], data[0]};
  std::free(reply);
  return rgb;
}

ParentAndChild makeParentAndChild(xcb_connection_t* connection, uint16_t width, uint16_t height,
                                  uint32_t childEvents) {
  xcb_screen_t* screen = firstScreen(connection);
  ParentAndChild windows;
  windows.parent = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, windows.parent, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  windows.child = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, windows.child, windows.parent, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &childEvents);
  // The child is mapped first but becomes viewable only with its parent, so both appear together.
  xcb_map_window(connection, windows.child);
  xcb_map_window(connection, windows.parent);
  sync(connection);
  return windows;
}

EventPump::EventPump(xcb_connection_t* connection, std::function<void(const xcb_generic_event_t*)> handler)
    : connection_(connection), handler_(std::move(handler)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      // Polling instead of waiting for an event lets the thread notice stop_ within about a
      // millisecond on a quiet connection.
      xcb_generic_event_t* event = xcb_poll_for_event(connection_);
      if (!event) {
        if (xcb_connection_has_error(connection_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Runs on the pump's thread, and the event is freed right after, so the handler must not
      // keep the pointer.
      handler_(event);
      std::free(event);
    }
  });
}

EventPump::~EventPump() {
  stop_ = true;
  // Once this returns the handler is no longer running, so whatever it refers to may go away.
  thread_.join();
}

void sync(xcb_connection_t* connection) {
  // The server answers requests in order, so this reply shows that all earlier ones on this
  // connection have been processed.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void fakeKey(xcb_connection_t* connection, uint8_t keycode, bool press) {
  xcb_test_fake_input(connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  sync(connection);
}

void fakeButton(xcb_connection_t* connection, uint8_t button, bool press) {
  xcb_test_fake_input(connection, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  sync(connection);
}

void fakeMotion(xcb_connection_t* connection, xcb_window_t root, int16_t x, int16_t y) {
  // Detail 0 makes x and y absolute positions on the root window, not offsets.
  xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
  sync(connection);
}

bool eventually(const std::function<bool()>& condition) {
  // Allows at least ten seconds, 10000 rounds of 1 ms, and returns as soon as the condition holds.
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace tavrin::player::xtesting
