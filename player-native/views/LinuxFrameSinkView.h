#pragma once
// The frame-sink view: no window of its own. The host composites the frames it receives through its frame sink
// and ticks the view once per frame of its compositor; after 100 ms without a tick the player's own clock paces
// frames again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "views/PlayerView.h"

namespace tavrin::player {

class LinuxPlayerAccessibility;
struct PlayerFrameSinkTarget;

// The nearest integer, halves away from zero (100.5 → 101, -0.5 → -1).
int32_t roundDevicePixels(double value);

class LinuxFrameSinkView final : public PlayerView {
 public:
  // Ticks this far apart hand pacing back to the player.
  static constexpr std::chrono::nanoseconds kTickTimeout{100'000'000};

  explicit LinuxFrameSinkView(PlayerViewHost host);
  ~LinuxFrameSinkView() override;
  LinuxFrameSinkView(const LinuxFrameSinkView&) = delete;
  LinuxFrameSinkView& operator=(const LinuxFrameSinkView&) = delete;

  TavrinPlayerStatus attach(const TavrinPlayerViewAttach& record) override;
  TavrinPlayerStatus setFrame(double x, double y, double width, double height, double scale) override;
  TavrinPlayerStatus setVisible(bool visible) override;
  TavrinPlayerStatus detach() override;
  TavrinPlayerStatus setMenu(const TavrinPlayerMenuItem*, uint32_t, const char*) override;
  TavrinPlayerStatus choosePath(const TavrinPlayerPathRequest&) override;
  PlayerSurfaceSource surface() const override;
  bool takesInput() const override { return false; }
  void resendView() override;
  TavrinPlayerStatus tick() override;
  TavrinPlayerStatus setScreen(int x, int y, bool focused) override;

  // Hands pacing back to the player now, when the host's ticks pace frames.
  void stopClock();

 private:
  // Mutex held.
  void place(double x, double y, double width, double height, double scale);
  void postView();
  void releaseClock();

  void watch();

  const PlayerViewHost host_;
  const std::shared_ptr<std::atomic<bool>> shown_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<PlayerFrameSinkTarget> target_;
  std::shared_ptr<LinuxPlayerAccessibility> accessibility_;
  std::thread watcher_;
  double scale_ = 1.0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool visible_ = true;
  bool attached_ = false;
  bool stopping_ = false;
  bool drivesClock_ = false;
  // Steady-clock nanoseconds of the last tick.
  std::atomic<int64_t> lastTick_{0};
};

std::unique_ptr<PlayerView> createLinuxFrameSinkView(PlayerViewHost host);

}  // namespace tavrin::player
