#pragma once
// A fake view kind and a fake window platform that log what the presentation asks of them, so that tests can
// check the view state machine without a window system.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "views/PlayerView.h"
#include "views/PlayerWindow.h"

namespace tavrin::player::testing {

inline constexpr uint32_t kFakeChildKind = TAVRIN_PLAYER_VIEW_X11_CHILD;
inline constexpr uint32_t kFakeSinkKind = TAVRIN_PLAYER_VIEW_FRAME_SINK;
inline constexpr uint64_t kFakeWindowId = 0x4200;

// What the fakes did, shared by every fake of one test. Factories are plain function pointers, so the world
// is reached through a global that each fixture installs.
struct FakeWorld {
  std::mutex mutex;
  std::vector<std::string> calls;  // "attach 2 handle 7", "setVisible 0", ...
  int viewsMade = 0;
  int viewsDestroyed = 0;
  int windowsOpened = 0;
  int windowsDestroyed = 0;
  TavrinPlayerStatus nextAttach = TAVRIN_PLAYER_OK;  // answered by the next view's attach, then reset
  bool factoryMakesNothing = false;
  TavrinPlayerStatus windowOpenStatus = TAVRIN_PLAYER_OK;
  TavrinPlayerStatus displaysStatus = TAVRIN_PLAYER_OK;
  // A window whose event thread delivers one last resize while the window is being destroyed.
  bool resizeWhileClosing = false;
  PlayerWindowHost windowHost;  // the last window's host, to play the user's part
  PlayerViewHost viewHost;      // the last view's host, to play the view's part
  TavrinPlayerViewAttach lastAttach{};

  void log(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

FakeWorld& fakeWorld();
void installFakeWorld(FakeWorld* world);

class FakeView final : public PlayerView {
 public:
  explicit FakeView(PlayerViewHost host);
  ~FakeView() override;

  TavrinPlayerStatus attach(const TavrinPlayerViewAttach& record) override;
  TavrinPlayerStatus setFrame(double x, double y, double width, double height, double scale) override;
  TavrinPlayerStatus setVisible(bool visible) override;
  TavrinPlayerStatus detach() override;
  TavrinPlayerStatus setMenu(const TavrinPlayerMenuItem*, uint32_t, const char*) override;
  TavrinPlayerStatus choosePath(const TavrinPlayerPathRequest&) override;
  PlayerSurfaceSource surface() const override;
  bool takesInput() const override { return takesInput_; }
  void setCursor(std::string_view name) override;
  void resendView() override;
  void keyResult(uint32_t id, bool taken) override;
  void setKeyFocus(bool focused) override;
  void setTextInput(const TextInputState& state) override;
  TavrinPlayerStatus tick() override;
  TavrinPlayerStatus setScreen(int x, int y, bool focused) override;

 private:
  PlayerViewHost host_;  // owned for the view's life, as a real view does
  uint32_t kind_ = 0;
  bool takesInput_ = false;
  std::shared_ptr<std::atomic<bool>> shown_ = std::make_shared<std::atomic<bool>>(false);
};

// Kinds 2 and 3 both make a FakeView.
std::span<const PlayerViewFactory> fakeViewFactories();
// Opens fake windows (unless the world says otherwise) and lists one display.
const PlayerWindowPlatform* fakeWindowPlatform();

}  // namespace tavrin::player::testing
