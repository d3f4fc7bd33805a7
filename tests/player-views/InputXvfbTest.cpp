// An X11 view's input on a private Xvfb, driven through XTest: the messages the program gets, keys sent back
// to the host's window, focus and cursors.
#include <gtest/gtest.h>
#include <xcb/xcb_cursor.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "XServerSupport.h"
#include "views/LinuxPlayerInput.h"

namespace tavrin::player {
namespace {

using namespace xtesting;

// The child selects these itself. A key or button event that no client selected on the child would
// propagate to its parent, and the tests could not tell it from a key sent back.
constexpr uint32_t kViewInputEvents =
    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
    XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW |
    XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_FOCUS_CHANGE;

// These are X keycodes, the evdev code plus 8, so they name physical keys whatever layout is
// loaded. LosingFocusReleasesHeldKeysLowestFirst relies on A (38) being lower than D (40).
constexpr uint8_t kKeyA = 38, kKeyD = 40, kKeyE = 26, kShiftL = 50, kControlL = 37, kAltL = 64;
constexpr uint8_t kApostrophe = 48, kReturn = 36, kTab = 23, kBackSpace = 22, kEscape = 9;

// Builds the exact message a key event should give. Alt, ctrl and meta are fixed at false, and the
// key is inserted without escaping, so it suits plain key names.
std::string keyJson(const char* phase, const char* code, const char* key, uint32_t id, bool shift = false) {
  return std::string(R"({"event":{"code":")") + code + R"(","id":)" + std::to_string(id) + R"(,"key":")" + key +
         R"(","modifiers":{"alt":false,"ctrl":false,"meta":false,"shift":)" + (shift ? "true" : "false") +
         R"(},"phase":")" + phase + R"(","type":"key"},"kind":"input","version":1})";
}

// The text goes in unescaped with the cursor at 0, so pass text that needs no JSON escapes.
std::string textJson(const std::string& text) {
  return R"({"event":{"cursor":0,"phase":"commit","text":")" + text +
         R"(","type":"text"},"kind":"input","version":1})";
}

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

// The host owns the parent window; the view's connection makes the child and reads its input, as an X11 view
// does; a third connection drives XTest.
class ViewInputXvfb : public ::testing::Test {
 protected:
  // Builds the windows but no input object, so that a test can set the locale and the layout
  // before it calls startInput. A failed assertion here leaves this method early, and TearDown
  // copes with connections and input that are still null.
  void SetUp() override {
    ASSERT_TRUE(server.running()) << "Xvfb did not start";
    host = server.connect();
    view = server.connect();
    driver = server.connect();
    ASSERT_TRUE(host && view && driver);
    root = firstScreen(host)->root;
    const xcb_screen_t* screen = firstScreen(host);
    parent = xcb_generate_id(host);
    xcb_create_window(host, XCB_COPY_FROM_PARENT, parent, root, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(host, parent);
    // This window lies outside the 400 by 300 parent. It serves as the place focus goes when the
    // view loses it, and as a separate surface for the reference cursors.
    elsewhere = xcb_generate_id(host);
    xcb_create_window(host, XCB_COPY_FROM_PARENT, elsewhere, root, 600, 400, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // It has to be mapped, since X refuses to give the input focus to a window that is not
    // viewable.
    xcb_map_window(host, elsewhere);
    // The child is created on another connection, and the server does not order requests between
    // connections. Without this round trip the view could name a parent the server does not know
    // yet.
    sync(host);
    child = xcb_generate_id(view);
    // The view's connection creates the child, which also makes it the receiver of the markers
    // that settle sends without an event mask.
    xcb_create_window(view, XCB_COPY_FROM_PARENT, child, parent, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &kViewInputEvents);
    xcb_map_window(view, child);
    sync(view);
  }

  // Keyboard layout and locale must be set before this.
  void startInput(double inputScale = 1) {
    scale = inputScale;
    // The callback appends under the mutex that taken and clear hold as well, because events are
    // handled beside the test's own thread.
    input = std::make_unique<LinuxPlayerInput>(view, *firstScreen(view), child,
                                               [this](std::string message) {
                                                 std::lock_guard lock(mutex);
                                                 messages.push_back(std::move(message));
                                               },
                                               parent);
    // Text input is ready before the pump exists, so no event reaches handle ahead of it.
    input->startText();
    pump = std::make_unique<EventPump>(view, [this](const xcb_generic_event_t* e) {
      // Events made with SendEvent carry 0x80 in their type. Without the mask the marker from
      // settle would not match XCB_CLIENT_MESSAGE and would go to the input handler, and settle
      // would time out.
      if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE)
        seenSettle = reinterpret_cast<const xcb_client_message_event_t*>(e)->data.data32[0];
      else
        input->handle(e, scale);
    });
    // XTest keys go to the window with the focus, so the child must have it before a test taps a
    // key.
    xcb_set_input_focus(driver, XCB_INPUT_FOCUS_PARENT, child, XCB_CURRENT_TIME);
    // Child, parent and root share the origin and there are no borders, so root coordinates are
    // the child's own pixels: 200, 150 is inside the view.
    fakeMotion(driver, root, 200, 150);
    // Waiting first and clearing afterwards removes the messages that this focus change and motion
    // caused. Cleared the other way round, they could still turn up in the test's counts.
    settle();
    clear();
  }

  void TearDown() override {
    // The pump's handler calls into input, so the pump has to go before the input does. The
    // connections close last because input was built on the view's.
    pump.reset();
    if (input) input->stopText();
    input.reset();
    for (xcb_connection_t* c : {host, view, driver})
      if (c) xcb_disconnect(c);
  }

  // Every event made so far has reached the handler: a client message sent after them (with no event mask it
  // goes to the window's creator, the view's connection) has come through the pump.
  void settle() {
    // A round trip on the driver's connection makes sure the server has taken the faked events
    // before the marker below is queued.
    sync(driver);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = child;
    message.type = XCB_ATOM_STRING;
    // A fresh serial per call keeps a marker from an earlier settle from ending this wait too
    // soon.
    message.data.data32[0] = ++settleSerial;
    xcb_send_event(driver, 0, child, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    sync(driver);
    // A failed assertion here returns from settle alone; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(eventually([&] { return seenSettle.load() == settleSerial; }));
  }
  // Returns a copy and leaves the list as it is, so a test can look at the same messages several
  // times. Call clear to start a new count.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return messages;
  }
  void clear() {
    std::lock_guard lock(mutex);
    messages.clear();
  }
  // This is a plain substring search that keeps the order, so any fragment of the JSON works as
  // the type; some tests pass a phase instead.
  std::vector<std::string> takenOfType(const char* type) {
    std::vector<std::string> out;
    for (auto& m : taken())
      if (contains(m, type)) out.push_back(m);
    return out;
  }
  bool waitForCount(size_t count) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return messages.size() >= count;
    });
  }
  // The id of the key message at that index.
  uint32_t idOf(const std::string& keyMessage) {
    // The searched text "id": is five characters long, hence the + 5, and strtoul stops at the
    // comma after the number: "id":3,"key" gives 3. A message without an id gives 0, which is no
    // real id here, as the first key gets 1.
    const size_t at = keyMessage.find(R"("id":)");
    return at == std::string::npos ? 0 : uint32_t(std::strtoul(keyMessage.c_str() + at + 5, nullptr, 10));
  }
  // Gives two key messages, a down and an up, and therefore uses up two ids.
  void tap(uint8_t keycode) {
    fakeKey(driver, keycode, true);
    fakeKey(driver, keycode, false);
  }

  // Members are destroyed in reverse order, so the server outlasts what is connected to it, and
  // the pump, declared last, goes before the input it feeds.
  PrivateXServer server;
  xcb_connection_t* host = nullptr;
  xcb_connection_t* view = nullptr;
  xcb_connection_t* driver = nullptr;
  xcb_window_t root = 0, parent = 0, child = 0, elsewhere = 0;
  double scale = 1;
  uint32_t settleSerial = 0;
  // Atomic because the pump's handler stores it while settle polls it from the test.
  std::atomic<uint32_t> seenSettle{0};
  std::mutex mutex;
  std::vector<std::string> messages;
  std::unique_ptr<LinuxPlayerInput> input;
  std::unique_ptr<EventPump> pump;
};

TEST_F(ViewInputXvfb, KeysCarryCodeKeyModifiersAndRisingIds) {
  setenv("LC_ALL", "C", 1);
  startInput();
  tap(kKeyA);
  // Keycode 202 has no name in the code table. Its events are still sent with an empty code and
  // take ids 3 and 4, which is why Shift starts at 5.
  tap(202);
  fakeKey(driver, kShiftL, true);
  fakeKey(driver, kShiftL, false);
  settle();
  const auto keys = takenOfType(R"("type":"key")");
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0], keyJson("down", "KeyA", "a", 1));
  EXPECT_EQ(keys[1], keyJson("up", "KeyA", "a", 2));
  EXPECT_TRUE(contains(keys[2], R"("code":"","id":3)")) << keys[2];
  // An X event's state holds the modifiers from just before the event, so a Shift press arrives
  // without the Shift bit and its release with it. The messages must show the state afterwards:
  // true on the way down, false on the way up.
  EXPECT_EQ(keys[4], keyJson("down", "ShiftLeft", "Shift", 5, true));
  EXPECT_EQ(keys[5], keyJson("up", "ShiftLeft", "Shift", 6, false));
}

TEST_F(ViewInputXvfb, AHeldKeyRepeatsDownAndEndsWithOneUp) {
  startInput();
  fakeKey(driver, kKeyA, true);
  // The server's default repeat starts after 660 ms and runs at 25 per second.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // After 900 ms about 240 ms of repeating have passed, at 40 ms a step, which leaves a wide
  // margin over the one repeat the test needs.
  fakeKey(driver, kKeyA, false);
  settle();
  std::vector<std::string> phases;
  for (const auto& m : takenOfType(R"("type":"key")")) phases.push_back(contains(m, R"("phase":"down")") ? "down" : "up");
  ASSERT_GE(phases.size(), 3u) << "no repeats came";
  // X by default reports a repeat as a release followed by a press. The releases between repeats
  // must not appear, so everything before the last message has to be a down.
  for (size_t i = 0; i + 1 < phases.size(); ++i) EXPECT_EQ(phases[i], "down") << i;
  EXPECT_EQ(phases.back(), "up");
}

TEST_F(ViewInputXvfb, WheelAndButtonsInLogicalPixels) {
  // With a scale of 2 the device position 100, 40 must be reported as 50, 20.
  startInput(2);
  fakeMotion(driver, root, 100, 40);
  // Buttons 4 to 7 are the wheel in X. The press of button 5 makes one wheel message with a deltaY
  // of 53.
  fakeButton(driver, 5, true);
  fakeButton(driver, 5, false);
  fakeButton(driver, 2, true);
  fakeButton(driver, 2, false);
  // Button 10 has no mapping, but its press and release are still reported, with -1 as the button.
  fakeButton(driver, 10, true);
  fakeButton(driver, 10, false);
  settle();
  const auto wheels = takenOfType(R"("type":"wheel")");
  ASSERT_EQ(wheels.size(), 1u) << "the wheel's release counts for nothing";
  EXPECT_EQ(wheels[0], R"({"event":{"deltaX":0,"deltaY":53,"modifiers":{"alt":false,"ctrl":false,"meta":false,)"
                       R"("shift":false},"type":"wheel","x":50,"y":20},"kind":"input","version":1})");
  std::vector<std::string> presses;
  // The motion at the start gives a move message too. Leaving moves out gives the four entries
  // expected below, a down and an up for button 2 and then for button 10.
  for (const auto& m : takenOfType(R"("type":"pointer")"))
    if (!contains(m, R"("phase":"move")")) presses.push_back(m);
  ASSERT_EQ(presses.size(), 4u);
  EXPECT_EQ(presses[0], R"({"event":{"button":1,"phase":"down","pointerId":1,"pointerType":"mouse","pressure":0.5,)"
                        R"("type":"pointer","x":50,"y":20},"kind":"input","version":1})");
  EXPECT_TRUE(contains(presses[1], R"("button":1,"phase":"up")") && contains(presses[1], R"("pressure":0,)"))
      << presses[1];
  EXPECT_TRUE(contains(presses[2], R"("button":-1,"phase":"down")")) << presses[2];
  EXPECT_TRUE(contains(presses[3], R"("button":-1,"phase":"up")")) << presses[3];
}

TEST_F(ViewInputXvfb, MovingWithTheLeftButtonHeldHasPressure) {
  startInput();
  fakeMotion(driver, root, 10, 10);
  fakeButton(driver, 1, true);
  fakeMotion(driver, root, 20, 30);
  fakeButton(driver, 1, false);
  settle();
  const auto moves = takenOfType(R"("phase":"move")");
  // The motion made by startInput was cleared there, so these are this test's two. The first comes
  // before the press and has no pressure, the second while button 1 is down.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_TRUE(contains(moves[0], R"("pressure":0,"type":"pointer","x":10,"y":10)")) << moves[0];
  EXPECT_TRUE(contains(moves[1], R"("pressure":0.5,"type":"pointer","x":20,"y":30)")) << moves[1];
}

// A client of the host listening for keys on the parent window.
class ParentListener {
 public:
  ParentListener(const PrivateXServer& server, xcb_window_t parent) : connection_(server.connect()) {
    // Event masks are kept per client, so selecting keys here does not change what other
    // connections get from the parent window.
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_change_window_attributes(connection_, parent, XCB_CW_EVENT_MASK, &mask);
    // The selection must be in force before a key is sent back, or the event would be lost without
    // an error.
    sync(connection_);
    pump_ = std::make_unique<EventPump>(connection_, [this](const xcb_generic_event_t* e) {
      const uint8_t type = e->response_type & 0x7F;
      if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
      // Press and release events share one layout in xcb, so this cast serves both.
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(e);
      std::lock_guard lock(mutex_);
      // The top bit of the type marks an event made with SendEvent. It is kept as sent, since it
      // tells a key handed back by the program from one typed.
      keys_.push_back({type, key->detail, key->event, bool(e->response_type & 0x80)});
    });
  }
  ~ParentListener() {
    // The pump reads from this connection and has to stop before the connection closes.
    pump_.reset();
    xcb_disconnect(connection_);
  }
  struct Key {
    // detail is the keycode, and window the one the event names as its receiver.
    uint8_t type, detail;
    xcb_window_t window;
    bool sent;
  };
  std::vector<Key> keys() {
    sync(connection_);
    // There is no marker to wait for on this connection, and a test must also notice keys that
    // should not come. The pause gives late ones time to arrive before the copy is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  xcb_connection_t* connection_;
  std::mutex mutex_;
  std::vector<Key> keys_;
  std::unique_ptr<EventPump> pump_;
};

TEST_F(ViewInputXvfb, OnlyUntakenKeysReachTheParent) {
  // It listens before the first tap. The typed keys stop at the child, which selected them, so the
  // parent sees just the ones sent back.
  ParentListener listener(server, parent);
  startInput();
  tap(kKeyA);
  tap(kKeyD);
  settle();
  const auto keys = takenOfType(R"("type":"key")");
  ASSERT_EQ(keys.size(), 4u);
  // A true answer means the program used the key, so nothing is sent on. The up of A (keys[1])
  // gets no answer at all and must not reach the parent either.
  input->keyResult(idOf(keys[0]), true);   // a down
  input->keyResult(idOf(keys[2]), false);  // d down
  input->keyResult(idOf(keys[2]), false);  // answered already: nothing
  input->keyResult(999, false);            // never posted
  input->keyResult(idOf(keys[3]), false);  // d up
  const auto got = listener.keys();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, XCB_KEY_PRESS);
  EXPECT_EQ(got[0].detail, kKeyD);
  // The key handed back has to name the parent, not the child it was typed into.
  EXPECT_EQ(got[0].window, parent);
  EXPECT_TRUE(got[0].sent);
  EXPECT_EQ(got[1].type, XCB_KEY_RELEASE);
  EXPECT_EQ(got[1].detail, kKeyD);
}

TEST_F(ViewInputXvfb, The65thPendingKeyDropsTheOldest) {
  ParentListener listener(server, parent);
  startInput();
  // 32 taps use ids 1 to 64, odd for presses and even for releases. The press and release of D
  // then get 65 and 66, each pushing out the oldest entry, so 3 to 66 stay pending.
  for (int i = 0; i < 32; ++i) tap(kKeyA);
  fakeKey(driver, kKeyD, true);
  fakeKey(driver, kKeyD, false);  // the 66th: ids 1 and 2 are gone
  settle();
  // Dropping concerns what can still be answered; the program got a message for each of the 66
  // events.
  ASSERT_EQ(takenOfType(R"("type":"key")").size(), 66u);
  input->keyResult(1, false);
  input->keyResult(2, false);
  // Id 3 is the oldest one left, the press of the second tap, so A's press comes back and the
  // answers to 1 and 2 do nothing.
  input->keyResult(3, false);
  input->keyResult(66, false);
  const auto got = listener.keys();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, XCB_KEY_PRESS);
  EXPECT_EQ(got[0].detail, kKeyA);
  EXPECT_EQ(got[1].type, XCB_KEY_RELEASE);
  EXPECT_EQ(got[1].detail, kKeyD);
}

TEST_F(ViewInputXvfb, LosingFocusReleasesHeldKeysLowestFirst) {
  startInput();
  // D goes down before A although its keycode is higher, so an A released first shows that the
  // order follows keycodes and not the time of pressing.
  fakeKey(driver, kKeyD, true);
  fakeKey(driver, kKeyA, true);
  settle();
  clear();
  xcb_set_input_focus(driver, XCB_INPUT_FOCUS_PARENT, elsewhere, XCB_CURRENT_TIME);
  settle();
  // These real releases go to the window that now has the focus. If the view still counted the
  // keys as held or saw the events, there would be more than two messages.
  fakeKey(driver, kKeyA, false);
  fakeKey(driver, kKeyD, false);
  settle();
  const auto keys = takenOfType(R"("type":"key")");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(contains(keys[0], R"("code":"KeyA")") && contains(keys[0], R"("phase":"up")")) << keys[0];
  EXPECT_TRUE(contains(keys[1], R"("code":"KeyD")") && contains(keys[1], R"("phase":"up")")) << keys[1];
  EXPECT_TRUE(takenOfType(R"("type":"text")").empty());
}

xcb_window_t focusOf(xcb_connection_t* connection) {
  // xcb hands out replies from malloc, hence std::free as the deleter. Without a reply the answer
  // is 0, which is no window's id.
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr), &std::free);
  return reply ? reply->focus : 0;
}

TEST_F(ViewInputXvfb, FocusFollowsAFreshClickOrWaitsForTheNext) {
  startInput();
  xcb_set_input_focus(driver, XCB_INPUT_FOCUS_PARENT, elsewhere, XCB_CURRENT_TIME);
  settle();
  // A click just now: the request takes the focus at once.
  fakeButton(driver, 1, true);
  fakeButton(driver, 1, false);
  settle();
  input->setKeyFocus(true);
  // The focus request goes out on the view's connection and is checked on the driver's, so it
  // needs a round trip before the check.
  sync(view);
  EXPECT_EQ(focusOf(driver), child);
  settle();
  // Giving it up hands the focus to the parent.
  input->setKeyFocus(false);
  sync(view);
  EXPECT_EQ(focusOf(driver), parent);

  // The second half repeats the click but lets 1100 ms pass, beyond the one-second limit. The
  // request must then leave the focus alone yet stay pending, so that the following click
  // completes it.
  xcb_set_input_focus(driver, XCB_INPUT_FOCUS_PARENT, elsewhere, XCB_CURRENT_TIME);
  fakeButton(driver, 1, true);
  fakeButton(driver, 1, false);
  settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  input->setKeyFocus(true);
  sync(view);
  EXPECT_EQ(focusOf(driver), elsewhere) << "a click more than a second old takes no focus";
  fakeButton(driver, 1, true);
  fakeButton(driver, 1, false);
  settle();
  EXPECT_EQ(focusOf(driver), child) << "the next click does";
}

// The cursor image under the pointer, through XFixes.
std::vector<uint32_t> cursorImage(xcb_connection_t* connection) {
  // The result holds the width, the height and then the pixels, so comparing two of them also
  // compares their sizes. It is empty if there was no reply.
  std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> reply(
      xcb_xfixes_get_cursor_image_reply(connection, xcb_xfixes_get_cursor_image(connection), nullptr), &std::free);
  if (!reply) return {};
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  std::vector<uint32_t> image = {reply->width, reply->height};
  image.insert(image.end(), pixels, pixels + size_t(reply->width) * reply->height);
  return image;
}

TEST_F(ViewInputXvfb, CursorsByNameAndTheInvisibleOne) {
  // XFixes expects a client to agree on a version before its other requests, so this must come
  // ahead of cursorImage. Only the exchange matters, and the reply is freed unread.
  std::free(xcb_xfixes_query_version_reply(driver, xcb_xfixes_query_version(driver, 4, 0), nullptr));
  // Reference images: the theme's cursors shown over another window.
  xcb_cursor_context_t* context = nullptr;
  ASSERT_GE(xcb_cursor_context_new(host, firstScreen(host), &context), 0);
  const auto imageOf = [&](const char* name) {
    // 650, 450 lies inside the elsewhere window. The cursor is set there and synced first, because
    // the pointer is moved on another connection.
    const xcb_cursor_t cursor = xcb_cursor_load_cursor(context, name);
    xcb_change_window_attributes(host, elsewhere, XCB_CW_CURSOR, &cursor);
    sync(host);
    fakeMotion(driver, root, 650, 450);
    return cursorImage(driver);
  };
  const auto leftPtr = imageOf("left_ptr");
  const auto watch = imageOf("watch");
  xcb_cursor_context_free(context);
  ASSERT_FALSE(leftPtr.empty());
  // If the theme showed the same image for both names, the comparisons further down would prove
  // nothing.
  ASSERT_NE(leftPtr, watch);

  startInput();
  // Moves the pointer back over the child and reads what the server really shows, after setCursor
  // has reported success. An unknown name counts as success too, with the arrow as its image.
  const auto shown = [&](const char* css) {
    const bool applied = input->setCursor(css);
    sync(view);
    fakeMotion(driver, root, 200, 150);
    EXPECT_TRUE(applied) << css;
    return cursorImage(driver);
  };
  EXPECT_EQ(shown("wait"), watch);
  EXPECT_EQ(shown("no-such-cursor"), leftPtr);
  const auto hidden = shown("none");
  ASSERT_GE(hidden.size(), 2u);
  bool anyVisible = false;
  // Index 2 skips the width and height. The top byte of a pixel is its alpha, so 0xFF000000 would
  // count as visible and 0x00FFFFFF would not.
  for (size_t i = 2; i < hidden.size(); ++i) anyVisible |= (hidden[i] >> 24) != 0;
  EXPECT_FALSE(anyVisible) << "the invisible cursor has no opaque pixel";
  EXPECT_EQ(shown("wait"), watch) << "a cached cursor applies again";
}

// Text through the compose table of the locale, with the "us intl" layout's dead keys.
class ViewTextXvfb : public ViewInputXvfb {
 protected:
  void SetUp() override {
    ViewInputXvfb::SetUp();
    // A fatal assertion in the base method returns from that method alone, so without this check
    // the set-up would go on with null connections.
    if (HasFatalFailure()) return;
    // The layout must be in place before startInput. It makes the apostrophe key a dead acute,
    // which the compose tests build on.
    ASSERT_EQ(server.run("setxkbmap us intl"), 0);
    // Only the system's compose tables count.
    unsetenv("XCOMPOSEFILE");
    setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
    setenv("HOME", "/nonexistent", 1);
  }
  void TearDown() override {
    // The input goes away first, then the locale variables are cleared so that the next test
    // chooses its own.
    ViewInputXvfb::TearDown();
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
  }
};

TEST_F(ViewTextXvfb, DeadAcuteThenEComposesEacute) {
  setenv("LC_ALL", "en_US.UTF-8", 1);
  startInput();
  EXPECT_EQ(input->textMode(), "compose");
  tap(kApostrophe);
  tap(kKeyE);
  settle();
  const auto got = taken();
  // The dead key gives a down and an up but no text. The composed é arrives between the down and
  // the up of E, and that key's own name stays "e".
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], keyJson("down", "Quote", "Dead", 1));
  EXPECT_EQ(got[1], keyJson("up", "Quote", "Dead", 2));
  EXPECT_EQ(got[2], keyJson("down", "KeyE", "e", 3));
  EXPECT_EQ(got[3], textJson("\xC3\xA9"));
  EXPECT_EQ(got[4], keyJson("up", "KeyE", "e", 4));
}

TEST_F(ViewTextXvfb, AnEmptyLcAllFallsToLcCtype) {
  setenv("LC_ALL", "", 1);
  setenv("LC_CTYPE", "en_US.UTF-8", 1);
  // This locale has no compose table, so taking LANG by mistake would give the mode "none" and a
  // plain e.
  setenv("LANG", "xx_NOWHERE", 1);
  startInput();
  EXPECT_EQ(input->textMode(), "compose");
  tap(kApostrophe);
  tap(kKeyE);
  settle();
  EXPECT_EQ(takenOfType(R"("type":"text")"), std::vector<std::string>{textJson("\xC3\xA9")});
}

TEST_F(ViewTextXvfb, WithoutAComposeTableKeysStillMakeText) {
  setenv("LC_ALL", "xx_NOWHERE", 1);
  startInput();
  EXPECT_EQ(input->textMode(), "none");
  tap(kApostrophe);
  tap(kKeyE);
  settle();
  // Without a table the dead key adds nothing, and the E after it must still give its ordinary
  // character instead of being swallowed.
  EXPECT_EQ(takenOfType(R"("type":"text")"), std::vector<std::string>{textJson("e")});
}

TEST_F(ViewTextXvfb, ControlKeysAndChordsMakeNoText) {
  setenv("LC_ALL", "en_US.UTF-8", 1);
  startInput();
  // Shift changes the character and keeps the text, while Ctrl and Alt suppress it. Enter, Tab,
  // Backspace and Escape are reported as keys and must not also arrive as control characters.
  const struct {
    const char* name;
    uint8_t modifier;  // 0: none
    uint8_t key;
    std::vector<std::string> text;
  } cases[] = {
      {"Shift+A", kShiftL, kKeyA, {textJson("A")}},
      {"Ctrl+A", kControlL, kKeyA, {}},
      {"Alt+A", kAltL, kKeyA, {}},
      {"Enter", 0, kReturn, {}},
      {"Tab", 0, kTab, {}},
      {"Backspace", 0, kBackSpace, {}},
      {"Escape", 0, kEscape, {}},
      {"a", 0, kKeyA, {textJson("a")}},
  };
  for (const auto& c : cases) {
    // Starts the counts afresh, since the view and its messages are shared by the whole table.
    clear();
    if (c.modifier) fakeKey(driver, c.modifier, true);
    tap(c.key);
    if (c.modifier) fakeKey(driver, c.modifier, false);
    settle();
    EXPECT_EQ(takenOfType(R"("type":"text")"), c.text) << c.name;
    // A modifier adds its own down and up around the tap, which makes four key messages instead of
    // two.
    EXPECT_EQ(takenOfType(R"("type":"key")").size(), c.modifier ? 4u : 2u) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::player
