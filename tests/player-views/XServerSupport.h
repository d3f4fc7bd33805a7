#pragma once
// A private Xvfb per test, windows to put views in, an event pump standing in for a view's event thread, and
// XTest input.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::player::xtesting {

// Starts an Xvfb of its own on a free display number and stops it on destruction.
class PrivateXServer {
 public:
  PrivateXServer();
  // With further Xvfb arguments ("-extension", "RANDR").
  explicit PrivateXServer(const std::vector<std::string>& extraArguments);
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  // A new connection to this server; the caller disconnects it. Null on failure.
  xcb_connection_t* connect() const;
  // Runs a command with DISPLAY set to this server; its exit status.
  int run(const std::string& command) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

xcb_screen_t* firstScreen(xcb_connection_t* connection);

// The window's pixel (x, y) as the server holds it, as R, G, B; zeros when the server answers nothing.
std::array<uint8_t, 3> serverPixel(xcb_connection_t* connection, xcb_window_t window, int16_t x, int16_t y);

// A mapped top-level window and, inside it, a mapped child filling it (the "view"), made on one connection.
struct ParentAndChild {
  xcb_window_t parent = 0;
  xcb_window_t child = 0;
};
ParentAndChild makeParentAndChild(xcb_connection_t* connection, uint16_t width, uint16_t height,
                                  uint32_t childEvents);

// Reads the connection's events on a thread of its own and hands each to `handler`, the way a view's event
// thread does. The handler runs on that thread only.
class EventPump {
 public:
  EventPump(xcb_connection_t* connection, std::function<void(const xcb_generic_event_t*)> handler);
  ~EventPump();
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

 private:
  xcb_connection_t* connection_;
  std::atomic<bool> stop_{false};
  std::function<void(const xcb_generic_event_t*)> handler_;
  std::thread thread_;
};

// XTest input on the given connection, flushed and synchronised so the server has handled it on return.
void fakeKey(xcb_connection_t* connection, uint8_t keycode, bool press);
void fakeButton(xcb_connection_t* connection, uint8_t button, bool press);
void fakeMotion(xcb_connection_t* connection, xcb_window_t root, int16_t x, int16_t y);
void sync(xcb_connection_t* connection);

// Waits up to 10 s for the condition; the bound only catches hangs.
bool eventually(const std::function<bool()>& condition);

}  // namespace tavrin::player::xtesting
