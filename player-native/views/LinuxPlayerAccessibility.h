#pragma once
// A view's link to the desktop's accessibility bus: it opens a bridge and the desktop adapter for the window
// that shows the player, listens to the tree, and keeps the adapter told of the window's bounds and focus.

#include "AccessibilityBridge.h"
#include "PlayerAccessibility.h"

#include <tavrin/a11y/Adapter.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrin::player {

class LinuxPlayerAccessibility : public std::enable_shared_from_this<LinuxPlayerAccessibility> {
 public:
  using AdapterMaker = std::function<std::unique_ptr<a11y::Adapter>(
      a11y::ActivationHandler, a11y::ActionHandler, a11y::DeactivationHandler, void* datum)>;

  // Any thread (the one attaching the view). The later of two opens on one tree owns its listener.
  static std::shared_ptr<LinuxPlayerAccessibility> open(std::shared_ptr<PlayerAccessibility> tree,
                                                        AccessibilityBridge::PostMessage post);
  // The same with another adapter than the desktop's (tests).
  static std::shared_ptr<LinuxPlayerAccessibility> open(std::shared_ptr<PlayerAccessibility> tree,
                                                        AccessibilityBridge::PostMessage post,
                                                        const AdapterMaker& makeAdapter);

  LinuxPlayerAccessibility(const LinuxPlayerAccessibility&) = delete;
  LinuxPlayerAccessibility& operator=(const LinuxPlayerAccessibility&) = delete;
  ~LinuxPlayerAccessibility();

  // The JS thread, through the tree's listener; any thread otherwise.
  void apply();
  // Any thread. Pixels, and the top-left corner in root-window pixels.
  void setSize(uint32_t width, uint32_t height);
  void setOrigin(int32_t x, int32_t y);
  void setFocused(bool focused);
  // Any thread. Detaches from the tree and releases the adapter; the bridge stays registered until destruction.
  void close();

  const std::shared_ptr<AccessibilityBridge>& bridge() const { return bridge_; }

 private:
  LinuxPlayerAccessibility() = default;
  void sendBounds();  // with mutex_ held

  std::mutex mutex_;
  std::shared_ptr<AccessibilityBridge> bridge_;  // set once in open
  std::unique_ptr<a11y::Adapter> adapter_;
  int32_t originX_ = 0, originY_ = 0;
  uint32_t width_ = 0, height_ = 0;
};

}  // namespace tavrin::player
