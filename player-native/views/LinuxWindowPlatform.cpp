// The Linux window platform: performance windows on the X server's outputs, and the list of those outputs.
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "views/LinuxDisplays.h"
#include "views/LinuxPlayerWindow.h"
#include "views/PlayerWindow.h"
#include "runtime/ThreadName.h"

namespace tavrin::player {

namespace {

// Type of the client message the destructor sends to its own window, so that the reader thread
// leaves its wait and can be joined.
constexpr std::string_view kWindowStopAtom = "_TAVRIN_PLAYER_WINDOW_STOP";
// WM_CLASS: instance and class, each ending in NUL.
constexpr char kWindowClass[] = "tavrin-player\0Tavrin";
constexpr xcb_keysym_t kEscapeKeysym = 0xff1b;

constexpr PlayerWindowPlatform kLinuxPlayerWindows{&openLinuxWindow, &listLinuxDisplays};

// Waits for the server's answer. The atom is created if no client has used the name yet
// (only-if-exists is 0), so XCB_NONE comes back only when the request fails. The reply is malloc'd
// by xcb and has to be freed here.
xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return atom;
}

// Clamps a wanted side to 1..available and drops the fraction: on a side of 1920, 1280.7 gives
// 1280, 3000 gives 1920 and 0 gives 1. An available side of 0 still gives 1, because X refuses a
// window with a zero side.
uint32_t fitSide(double wanted, uint16_t available) {
  // NaN falls to 1.
  const double limited = std::min<double>(std::max(wanted, 1.0), std::max<double>(available, 1));
  return uint32_t(std::isnan(wanted) ? 1.0 : limited);
}

}  // namespace

// Full screen takes the output's rectangle as it is. Otherwise the wanted size is clamped to the
// output and centred on it: 1280x720 on a 1920x1080 output at (1920, 0) gives x = 1920 + 640 / 2 =
// 2240 and y = 360 / 2 = 180.
WindowGeometry windowGeometry(const Output& output, const PlayerWindowOptions& options) {
  if (options.fullScreen) return {output.x, output.y, output.width, output.height};
  WindowGeometry geometry;
  geometry.width = fitSide(options.width, output.width);
  geometry.height = fitSide(options.height, output.height);
  geometry.x = output.x + (int32_t(output.width) - int32_t(geometry.width)) / 2;
  geometry.y = output.y + (int32_t(output.height) - int32_t(geometry.height)) / 2;
  return geometry;
}

// The keyboard mapping is a flat array with perKeycode keysyms for each keycode, starting at
// minKeycode, so dividing the position by perKeycode gives the row. With minKeycode 8 and 7
// keysyms per keycode, Escape at position 7 belongs to keycode 8 + 7 / 7 = 9.
std::vector<uint8_t> escapeKeycodes(const xcb_keysym_t* keysyms, int count, uint8_t minKeycode, uint8_t perKeycode) {
  std::vector<uint8_t> codes;
  // A perKeycode of 0 would be a division by zero in the loop.
  if (!keysyms || perKeycode == 0) return codes;
  for (int position = 0; position < count; ++position) {
    if (keysyms[position] != kEscapeKeysym) continue;
    const int code = minKeycode + position / perKeycode;
    // One keycode can hold Escape in several columns (with and without Shift, for instance) but is
    // listed once. Key events carry the keycode in a single byte, so codes above 255 are dropped.
    if (code <= 255 && std::find(codes.begin(), codes.end(), uint8_t(code)) == codes.end())
      codes.push_back(uint8_t(code));
  }
  return codes;
}

// Takes over a connection and a window that already exist; the destructor destroys the window and
// closes the connection. The atoms and Escape keycodes are fetched here because the reader thread
// compares every key press and client message with them.
LinuxPlayerWindow::LinuxPlayerWindow(xcb_connection_t* connection, xcb_window_t window, PlayerWindowHost host,
                                     double width, double height)
    : connection_(connection), window_(window), host_(std::move(host)), width_(width), height_(height) {
  deleteAtom_ = internAtom(connection_, "WM_DELETE_WINDOW");
  stopAtom_ = internAtom(connection_, kWindowStopAtom);
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const uint8_t first = setup->min_keycode;
  // The X protocol keeps min_keycode at 8 or more, so the count is at most 255 - 8 + 1 = 248 and
  // fits the byte.
  const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  // Without a reply escapeKeys_ gets no entries, and the window can then be closed by the window
  // manager's message but not by a key.
  if (xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
          connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr)) {
    escapeKeys_ = escapeKeycodes(xcb_get_keyboard_mapping_keysyms(mapping),
                                 xcb_get_keyboard_mapping_keysyms_length(mapping), first,
                                 mapping->keysyms_per_keycode);
    std::free(mapping);
  }
  // Started last: readEvents uses the atoms, escapeKeys_ and host_ without a lock, so they must be
  // set before the thread runs and stay unchanged after.
  events_ = std::thread([this] { readEvents(); });
}

// The order matters: wake the reader, join it, and only then destroy the window and disconnect,
// since the reader uses the connection until it returns. It must not run on the reader thread
// itself, for example inside host_.closed, because a thread cannot join itself.
LinuxPlayerWindow::~LinuxPlayerWindow() {
  xcb_client_message_event_t stop{};
  stop.response_type = XCB_CLIENT_MESSAGE;
  stop.format = 32;
  stop.window = window_;
  stop.type = stopAtom_;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is this same connection, so it ends the wait in readEvents.
  xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
  xcb_flush(connection_);
  events_.join();
  xcb_destroy_window(connection_, window_);
  xcb_flush(connection_);
  xcb_disconnect(connection_);
}

// The handle is the X window's id, so the record is of use only while this object lives. Width and
// height are the ones given at construction; readEvents does not follow resizes.
TavrinPlayerViewAttach LinuxPlayerWindow::viewAttach() const {
  TavrinPlayerViewAttach record{};
  record.size = sizeof record;
  record.kind = TAVRIN_PLAYER_VIEW_X11_CHILD;
  record.handle = window_;
  record.width = width_;
  record.height = height_;
  record.scale = 1.0;
  return record;
}

// Runs on its own thread until the stop message arrives or xcb_wait_for_event returns null on a
// broken connection. host_.closed is called on this thread, and the loop goes on afterwards, so it
// can be called more than once.
void LinuxPlayerWindow::readEvents() {
  nameThisThread("player-window");
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
    // The top bit marks events that came through SendEvent, as both the stop message and the
    // window manager's close request do: 0xA1 becomes 0x21, which is XCB_CLIENT_MESSAGE.
    const uint8_t type = event->response_type & 0x7F;
    bool stop = false;
    bool closed = false;
    if (type == XCB_KEY_PRESS) {
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      closed = std::find(escapeKeys_.begin(), escapeKeys_.end(), key->detail) != escapeKeys_.end();
    } else if (type == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // A close request carries the WM_DELETE_WINDOW atom in its first data word, which can be
      // read as 32 bits only when the format is 32.
      if (message->type == stopAtom_) stop = true;
      else closed = message->format == 32 && message->data.data32[0] == deleteAtom_;
    }
    std::free(event);
    if (stop) return;
    if (closed && host_.closed) host_.closed();
  }
}

// Opens a connection of its own for the window. The out parameter is set only on success; the
// failure paths close the connection and leave it alone.
TavrinPlayerStatus openLinuxWindow(const PlayerWindowOptions& options, PlayerWindowHost host,
                                   std::unique_ptr<PlayerWindow>& window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, and that object has to be released with
  // xcb_disconnect too.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return TAVRIN_PLAYER_FAILED;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::vector<Output> outputs = screen ? listOutputs(c, *screen) : std::vector<Output>{};
  // A missing screen yields an empty list, so this one test covers both cases and the status tells
  // them apart.
  if (options.display >= outputs.size()) {
    xcb_disconnect(c);
    return screen ? TAVRIN_PLAYER_INVALID_ARGUMENT : TAVRIN_PLAYER_FAILED;
  }
  const WindowGeometry geometry = windowGeometry(outputs[options.display], options);

  const xcb_window_t id = xcb_generate_id(c);
  // The values must follow the order of their mask bits: the back pixel comes before the event
  // mask.
  const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, int16_t(geometry.x), int16_t(geometry.y),
                    uint16_t(geometry.width), uint16_t(geometry.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

  const xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
  const xcb_atom_t netWmName = internAtom(c, "_NET_WM_NAME");
  const xcb_atom_t protocols = internAtom(c, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = internAtom(c, "WM_DELETE_WINDOW");
  // The length is in bytes, as format 8 properties count it, not in characters.
  const auto title = uint32_t(options.title.size());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title,
                      options.title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netWmName, utf8, 8, title, options.title.data());
  // sizeof counts both NULs: 13 + 1 + 6 + 1 = 21 bytes. A strlen would stop after the instance
  // name.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kWindowClass,
                      kWindowClass);
  // Makes the window manager send a message on close, which readEvents handles, instead of cutting
  // the client's connection.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
  // The place is the chosen display's, not one for the window manager to pick (which put it, and its full
  // screen, on the display of the pointer): WM_NORMAL_HINTS with the position and size given by the program.
  constexpr uint32_t kUserPosition = 1, kUserSize = 2, kProgramPosition = 4, kProgramSize = 8;
  // The property is 18 words long. The flags add up to 15, and the words after the size stay zero
  // because no flag announces them.
  uint32_t hints[18] = {kUserPosition | kUserSize | kProgramPosition | kProgramSize, uint32_t(geometry.x),
                        uint32_t(geometry.y), uint32_t(geometry.width), uint32_t(geometry.height)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  if (options.fullScreen) {
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t fullScreen = internAtom(c, "_NET_WM_STATE_FULLSCREEN");
    // Before mapping, the state is set as a plain property, which the window manager reads when
    // the window is mapped. Once mapped, a change would need a message to the root window.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, 1, &fullScreen);
  }
  xcb_map_window(c, id);
  xcb_flush(c);

  // From here the object owns the connection and the window. Events that arrive before its thread
  // starts wait in xcb's queue.
  window = std::make_unique<LinuxPlayerWindow>(c, id, std::move(host), double(geometry.width),
                                               double(geometry.height));
  return TAVRIN_PLAYER_OK;
}

// The table is static, so the pointer stays valid for the whole process and is not to be freed.
const PlayerWindowPlatform* playerWindowPlatform() { return &kLinuxPlayerWindows; }

}  // namespace tavrin::player
