/*
 * Connects one accessibility tree to a desktop adapter through a bridge. The tree's listener calls
 * apply, which lets the adapter pull pending changes from the bridge, while the view pushes bounds
 * and focus directly. mutex_ guards the adapter, and once close has released it the other calls do
 * nothing.
 */
#include "LinuxPlayerAccessibility.h"

#include <utility>

namespace tavrin::player {
namespace {

void ignoreDeactivation(void*) {}

}  // namespace

std::shared_ptr<LinuxPlayerAccessibility> LinuxPlayerAccessibility::open(std::shared_ptr<PlayerAccessibility> tree,
                                                                         AccessibilityBridge::PostMessage post) {
  return open(std::move(tree), std::move(post), &a11y::createAtspiAdapter);
}

std::shared_ptr<LinuxPlayerAccessibility> LinuxPlayerAccessibility::open(std::shared_ptr<PlayerAccessibility> tree,
                                                                         AccessibilityBridge::PostMessage post,
                                                                         const AdapterMaker& makeAdapter) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<LinuxPlayerAccessibility> self(new LinuxPlayerAccessibility());
  const std::shared_ptr<PlayerAccessibility> shared = tree;
  self->bridge_ = AccessibilityBridge::open(std::move(tree), std::move(post));
  // The bridge must exist first, since its token is the datum that the adapter's handlers receive.
  std::unique_ptr<a11y::Adapter> adapter =
      makeAdapter(&AccessibilityBridge::activate, &AccessibilityBridge::act, &ignoreDeactivation,
                  AccessibilityBridge::datumOf(self->bridge_->token()));
  {
    std::lock_guard lock(self->mutex_);
    self->adapter_ = std::move(adapter);
  }
  // A weak pointer keeps the tree's listener from holding this object alive.
  shared->setListener([weak = std::weak_ptr<LinuxPlayerAccessibility>(self)] {
    if (const auto strong = weak.lock()) strong->apply();
  });
  // Picks up changes that were made before the listener was in place.
  self->apply();
  return self;
}

LinuxPlayerAccessibility::~LinuxPlayerAccessibility() {
  close();
  bridge_.reset();
}

void LinuxPlayerAccessibility::apply() {
  std::lock_guard lock(mutex_);
  // The adapter is tested first, so a closed link returns without asking the bridge.
  if (!adapter_ || !bridge_->pending()) return;
  adapter_->updateIfActive(&AccessibilityBridge::changes, AccessibilityBridge::datumOf(bridge_->token()));
}

void LinuxPlayerAccessibility::setSize(uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  sendBounds();
}

void LinuxPlayerAccessibility::setOrigin(int32_t x, int32_t y) {
  std::lock_guard lock(mutex_);
  if (x == originX_ && y == originY_) return;
  originX_ = x;
  originY_ = y;
  sendBounds();
}

void LinuxPlayerAccessibility::setFocused(bool focused) {
  std::lock_guard lock(mutex_);
  if (adapter_) adapter_->setFocused(focused);
}

void LinuxPlayerAccessibility::sendBounds() {
  if (!adapter_) return;
  const double x0 = originX_;
  const double y0 = originY_;
  // Corners, not a size: origin 200,100 with 640 x 480 gives 200,100 to 840,580.
  const a11y::Rect bounds{x0, y0, x0 + static_cast<double>(width_), y0 + static_cast<double>(height_)};
  adapter_->setWindowBounds(bounds, bounds);
}

void LinuxPlayerAccessibility::close() {
  std::lock_guard lock(mutex_);
  if (bridge_) {
    // The listener goes first, so the tree stops calling in before the bridge closes.
    bridge_->tree()->setListener({});
    bridge_->close();
  }
  // Releasing stops the adapter's thread, which never takes this mutex, so it may join under it.
  adapter_.reset();
}

}  // namespace tavrin::player
