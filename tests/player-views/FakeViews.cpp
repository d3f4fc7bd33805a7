/*
 * Stands in for the real views and windows: each request is written as a line of text to the
 * installed world, and the answer comes from settings a test made there. The factories and the
 * platform table are plain function pointers, so all the fakes reach that world through one
 * global. Views and windows also leave their host callbacks in it, which lets a test act as the
 * user or the window system. A world must be installed before a fake is used and must outlive
 * them, since their destructors still lock its mutex.
 */
#include "FakeViews.h"

#include <string>
#include <thread>

namespace tavrin::player::testing {

namespace {

FakeWorld* installed = nullptr;

// Makes log lines short and predictable. std::to_string gives six decimals, so 1.5 starts as
// "1.500000" and ends as "1.5", and 640 goes through "640." to "640". The point stops the erasing,
// so zeros before it survive.
std::string number(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

std::unique_ptr<PlayerView> makeFakeView(PlayerViewHost host) {
  if (fakeWorld().factoryMakesNothing) return nullptr;
  return std::make_unique<FakeView>(std::move(host));
}

// Both kinds share one maker; a view learns which kind it is only from the record given to attach.
constexpr PlayerViewFactory kFakeFactories[] = {{kFakeChildKind, &makeFakeView}, {kFakeSinkKind, &makeFakeView}};

class FakeWindow final : public PlayerWindow {
 public:
  explicit FakeWindow(const PlayerWindowOptions& options) : options_(options) {}
  ~FakeWindow() override {
    FakeWorld& world = fakeWorld();
    if (world.resizeWhileClosing) {
      // The last resize comes from another thread and is joined before the destructor goes on. A
      // caller that destroys the window while holding a lock that `resized` needs would hang here.
      // The world's mutex is taken only afterwards, so the callback can still cause log calls.
      std::thread events([resized = world.windowHost.resized] { resized(800, 600, 1); });
      events.join();
    }
    std::lock_guard lock(world.mutex);
    ++world.windowsDestroyed;
  }
  TavrinPlayerViewAttach viewAttach() const override {
    TavrinPlayerViewAttach record{};
    record.kind = kFakeChildKind;
    record.handle = kFakeWindowId;
    record.context = 99;  // the player must clear it
    record.windowSystem = 1;
    // The size is the one asked for at opening; a resize delivered through the host does not
    // change it.
    record.width = options_.width;
    record.height = options_.height;
    record.scale = 1;
    return record;
  }
  uint32_t nativeWindow() const override { return uint32_t(kFakeWindowId); }

 private:
  PlayerWindowOptions options_;
};

TavrinPlayerStatus openFakeWindow(const PlayerWindowOptions& options, PlayerWindowHost host,
                                  std::unique_ptr<PlayerWindow>& window) {
  FakeWorld& world = fakeWorld();
  // Logged before the status check, so a refused open still shows in the log but is not counted
  // and leaves `window` alone. log() takes the mutex itself, so it must stay outside the locked
  // block below.
  world.log("open " + options.title + " " + number(options.width) + "x" + number(options.height));
  if (world.windowOpenStatus != TAVRIN_PLAYER_OK) return world.windowOpenStatus;
  {
    std::lock_guard lock(world.mutex);
    ++world.windowsOpened;
    world.windowHost = std::move(host);
  }
  window = std::make_unique<FakeWindow>(options);
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus listFakeDisplays(TavrinPlayerDisplayCallback callback, void* user) {
  TavrinPlayerDisplay display{};
  display.name = "FAKE-1";
  display.width = 640;
  display.height = 480;
  display.scale = 1;
  display.primary = 1;
  // The one display is reported whatever displaysStatus says, so a failing status still comes with
  // one callback.
  callback(user, &display);
  return fakeWorld().displaysStatus;
}

constexpr PlayerWindowPlatform kFakePlatform{&openFakeWindow, &listFakeDisplays};

}  // namespace

FakeWorld& fakeWorld() { return *installed; }
void installFakeWorld(FakeWorld* world) { installed = world; }

std::span<const PlayerViewFactory> fakeViewFactories() { return kFakeFactories; }
const PlayerWindowPlatform* fakeWindowPlatform() { return &kFakePlatform; }

FakeView::FakeView(PlayerViewHost host) : host_(std::move(host)) {
  std::lock_guard lock(fakeWorld().mutex);
  ++fakeWorld().viewsMade;
  // The world gets a copy, and the view keeps its own host for as long as it lives.
  fakeWorld().viewHost = host_;
}

FakeView::~FakeView() {
  std::lock_guard lock(fakeWorld().mutex);
  ++fakeWorld().viewsDestroyed;
}

TavrinPlayerStatus FakeView::attach(const TavrinPlayerViewAttach& record) {
  FakeWorld& world = fakeWorld();
  world.log("attach " + std::to_string(record.kind) + " handle " + std::to_string(record.handle) + " system " +
            std::to_string(record.windowSystem) + " context " + std::to_string(record.context) + " input " +
            std::to_string(record.takesInput));
  world.lastAttach = record;
  // A refusal works once: with nextAttach set to a failure, this attach returns it with the view's
  // kind, input and shown flag unchanged, and the next attach succeeds. The record is kept in
  // lastAttach either way.
  const TavrinPlayerStatus status = std::exchange(world.nextAttach, TAVRIN_PLAYER_OK);
  if (status != TAVRIN_PLAYER_OK) return status;
  kind_ = record.kind;
  takesInput_ = record.takesInput != 0;
  *shown_ = true;
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus FakeView::setFrame(double x, double y, double width, double height, double scale) {
  fakeWorld().log("setFrame " + number(x) + " " + number(y) + " " + number(width) + " " + number(height) + " " +
                  number(scale));
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus FakeView::setVisible(bool visible) {
  fakeWorld().log(std::string("setVisible ") + (visible ? "1" : "0"));
  *shown_ = visible;
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus FakeView::detach() {
  fakeWorld().log("detach");
  *shown_ = false;
  return TAVRIN_PLAYER_OK;
}

// Logs the item count, then answers as a view without menus would, so a test can see both the
// request and how the refusal is passed on.
TavrinPlayerStatus FakeView::setMenu(const TavrinPlayerMenuItem*, uint32_t count, const char*) {
  fakeWorld().log("setMenu " + std::to_string(count));
  return TAVRIN_PLAYER_NOT_IMPLEMENTED;
}

TavrinPlayerStatus FakeView::choosePath(const TavrinPlayerPathRequest&) {
  fakeWorld().log("choosePath");
  return TAVRIN_PLAYER_NOT_IMPLEMENTED;
}

PlayerSurfaceSource FakeView::surface() const {
  PlayerSurfaceSource source;
  source.kind = kind_;
  // Only an attached child view has a window. Before the first successful attach kind_ is 0, so
  // the window is 0 too; detach leaves kind_ as it was and only clears the shown flag.
  source.window = kind_ == kFakeChildKind ? kFakeWindowId : 0;
  // Hands out the shared flag itself, not its present value, so the holder sees later setVisible
  // and detach calls and may keep it after the view is gone.
  source.shown = shown_;
  return source;
}

void FakeView::setCursor(std::string_view name) { fakeWorld().log("setCursor " + std::string(name)); }
void FakeView::resendView() { fakeWorld().log("resendView"); }
void FakeView::keyResult(uint32_t id, bool taken) {
  fakeWorld().log("keyResult " + std::to_string(id) + (taken ? " taken" : " left"));
}
void FakeView::setKeyFocus(bool focused) { fakeWorld().log(std::string("setKeyFocus ") + (focused ? "1" : "0")); }
void FakeView::setTextInput(const TextInputState& s) {
  fakeWorld().log(std::string("setTextInput ") + (s.active ? "1 " : "0 ") + number(s.x) + " " + number(s.y) + " " +
                  number(s.width) + " " + number(s.height));
}
TavrinPlayerStatus FakeView::tick() {
  fakeWorld().log("tick");
  return TAVRIN_PLAYER_OK;
}
TavrinPlayerStatus FakeView::setScreen(int x, int y, bool focused) {
  fakeWorld().log("setScreen " + std::to_string(x) + " " + std::to_string(y) + (focused ? " 1" : " 0"));
  return TAVRIN_PLAYER_OK;
}

}  // namespace tavrin::player::testing
