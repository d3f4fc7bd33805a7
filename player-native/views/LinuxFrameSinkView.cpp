/*
 * Lets a host composite the player's frames itself while its ticks pace them. attach reads the
 * host's sink, builds the target that surface() shares with the renderer and starts a watcher
 * thread; place writes the rectangle into that target, and postView tells the program the size and
 * visibility. The first tick on a visible view takes the clock from the player, and the watcher
 * gives it back when ticks stop. mutex_ guards the state, and most host callbacks run while it is
 * held, so they must not call back into a locking method of the view on the same thread.
 */
#include "views/LinuxFrameSinkView.h"

#include <cmath>

#include "runtime/PlayerRecords.h"
#include "runtime/SteadyClock.h"
#include "views/LinuxPlayerAccessibility.h"
#include "views/PlayerFrameSink.h"
#include "views/ViewMessages.h"
#include "runtime/ThreadName.h"

namespace tavrin::player {

namespace {

// Both limits are in device pixels, after scaling: a side of 8192 at scale 2 gives 16384 and
// passes, 8193 does not. They also keep the later rounding well inside int32_t.
constexpr double kMaxSide = 16384;
constexpr double kMaxOffset = 16'777'216;

bool validSinkPlacement(double x, double y, double width, double height, double scale) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return false;
  // Zero width or height is accepted, a zero scale is not, because postView divides by it.
  if (width < 0 || height < 0 || !std::isfinite(scale) || !(scale > 0)) return false;
  return width * scale <= kMaxSide && height * scale <= kMaxSide && std::fabs(x * scale) <= kMaxOffset &&
         std::fabs(y * scale) <= kMaxOffset;
}

std::chrono::steady_clock::time_point steadyAt(int64_t nanos) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos));
}

}  // namespace

int32_t roundDevicePixels(double value) { return int32_t(std::round(value)); }

LinuxFrameSinkView::LinuxFrameSinkView(PlayerViewHost host) : host_(std::move(host)) {
  linuxFrameSinkCounters().views.fetch_add(1);
}

// A std::thread destroyed while joinable ends the process, so detach must join the watcher first.
// It returns at once when the view is not attached.
LinuxFrameSinkView::~LinuxFrameSinkView() {
  detach();
  linuxFrameSinkCounters().views.fetch_sub(1);
}

TavrinPlayerStatus LinuxFrameSinkView::attach(const TavrinPlayerViewAttach& record) {
  std::optional<FrameSinkOffer> offer =
      FrameSinkOffer::read(reinterpret_cast<const TavrinPlayerFrameSink*>(uintptr_t(record.handle)));
  if (!offer) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!validSinkPlacement(record.x, record.y, record.width, record.height, record.scale))
    return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::lock_guard lock(mutex_);
  // A second attach is refused until detach, since it would replace a running watcher_.
  if (attached_) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!host_.frameBuffers) return TAVRIN_PLAYER_FAILED;

  auto target = std::make_shared<PlayerFrameSinkTarget>();
  target->route = TAVRIN_PLAYER_ROUTE_COPY;
  target->channel = std::make_shared<FrameSinkChannel>(std::move(*offer));
  target->buffers = host_.frameBuffers;
  // Captures a copy of the callback and not this, because the target is shared through surface()
  // and may outlive the view.
  if (host_.postEvent) target->event = [post = host_.postEvent](const std::string& line) { post(line); };
  target_ = std::move(target);
  // Needs target_ to be set, as it writes the rectangle there.
  place(record.x, record.y, record.width, record.height, record.scale);

  if (host_.accessibility) {
    accessibility_ = LinuxPlayerAccessibility::open(host_.accessibility, host_.postMessage);
    accessibility_->setSize(uint32_t(std::max(width_, 0)), uint32_t(std::max(height_, 0)));
  }
  visible_ = true;
  attached_ = true;
  // An earlier detach left this true, and the new watcher would quit immediately.
  stopping_ = false;
  shown_->store(true);
  linuxFrameSinkCounters().attachedViews.fetch_add(1);
  // The thread's first step is to take mutex_, so it waits until attach has finished.
  watcher_ = std::thread([this] { watch(); });
  postView();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxFrameSinkView::setFrame(double x, double y, double width, double height, double scale) {
  if (!validSinkPlacement(x, y, width, height, scale)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::lock_guard lock(mutex_);
  if (!attached_) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  place(x, y, width, height, scale);
  if (accessibility_) accessibility_->setSize(uint32_t(std::max(width_, 0)), uint32_t(std::max(height_, 0)));
  postView();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxFrameSinkView::setVisible(bool visible) {
  std::lock_guard lock(mutex_);
  if (!attached_) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  visible_ = visible;
  shown_->store(visible);
  // A hidden view ignores ticks, so the clock goes back now and not after the timeout.
  if (!visible) releaseClock();
  postView();
  return TAVRIN_PLAYER_OK;
}

// Works in three stages. The flags change under the mutex so that ticks are refused and the
// watcher sees the stop; the join runs without the mutex, because the watcher needs it to wake and
// leave; the clock and accessibility are then released under it again. target_ stays set, so
// surface() still describes the sink, with shown_ false.
TavrinPlayerStatus LinuxFrameSinkView::detach() {
  std::shared_ptr<FrameSinkChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (!attached_) return TAVRIN_PLAYER_OK;
    attached_ = false;
    stopping_ = true;
    shown_->store(false);
    channel = target_->channel;
  }
  wake_.notify_all();
  watcher_.join();
  linuxFrameSinkCounters().attachedViews.fetch_sub(1);
  // The host hears every announced buffer removed before the view is gone.
  channel->close();
  std::lock_guard lock(mutex_);
  releaseClock();
  if (accessibility_) {
    accessibility_->close();
    accessibility_.reset();
  }
  visible_ = false;
  // attached_ is already false, so this message reports the view as not visible.
  postView();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxFrameSinkView::setMenu(const TavrinPlayerMenuItem*, uint32_t, const char*) {
  return TAVRIN_PLAYER_NOT_IMPLEMENTED;
}

TavrinPlayerStatus LinuxFrameSinkView::choosePath(const TavrinPlayerPathRequest&) {
  return TAVRIN_PLAYER_NOT_IMPLEMENTED;
}

PlayerSurfaceSource LinuxFrameSinkView::surface() const {
  std::lock_guard lock(mutex_);
  PlayerSurfaceSource source;
  // Before the first attach the caller gets a default source.
  if (!target_) return source;
  source.kind = PlayerSurfaceSource::kFrameSink;
  source.shown = shown_;
  source.frameSinkTarget = target_;
  return source;
}

void LinuxFrameSinkView::resendView() {
  std::lock_guard lock(mutex_);
  if (attached_) postView();
}

TavrinPlayerStatus LinuxFrameSinkView::tick() {
  std::lock_guard lock(mutex_);
  if (!attached_) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!visible_) return TAVRIN_PLAYER_OK;
  const int64_t now = steadyNanos();
  // Stored before the watcher is woken, so its first deadline counts from this tick and not from
  // an old one.
  lastTick_.store(now, std::memory_order_relaxed);
  if (!drivesClock_) {
    drivesClock_ = true;
    if (host_.clockRunning) host_.clockRunning(true);
    wake_.notify_all();
  }
  // Nanoseconds become milliseconds: 1,500,000,000 is passed as 1500.0.
  if (host_.frame) host_.frame(double(now) / 1e6);
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxFrameSinkView::setScreen(int x, int y, bool focused) {
  std::lock_guard lock(mutex_);
  if (!attached_) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (accessibility_) {
    accessibility_->setOrigin(x, y);
    accessibility_->setFocused(focused);
  }
  return TAVRIN_PLAYER_OK;
}

// A later tick on a visible view takes the clock again.
void LinuxFrameSinkView::stopClock() {
  std::lock_guard lock(mutex_);
  releaseClock();
}

// Callers validate first and hold the mutex. Each value is scaled, then rounded on its own: a
// width of 100.5 at scale 1.5 is 150.75 and is stored as 151.
void LinuxFrameSinkView::place(double x, double y, double width, double height, double scale) {
  scale_ = scale;
  width_ = roundDevicePixels(width * scale);
  height_ = roundDevicePixels(height * scale);
  // The frame buffers read the rectangle on the JS thread.
  target_->x.exchange(roundDevicePixels(x * scale));
  target_->y.exchange(roundDevicePixels(y * scale));
  target_->width.exchange(width_);
  target_->height.exchange(height_);
}

// Divides the rounded pixels back, so the program learns the size it really covers: 151 pixels at
// scale 1.5 is about 100.67, not the 100.5 that was asked for.
void LinuxFrameSinkView::postView() {
  if (host_.postMessage)
    host_.postMessage(viewMessageJson(width_ / scale_, height_ / scale_, scale_, attached_ && visible_));
}

void LinuxFrameSinkView::releaseClock() {
  // Makes repeated calls harmless: the host hears false once for each true.
  if (!drivesClock_) return;
  drivesClock_ = false;
  if (host_.clockRunning) host_.clockRunning(false);
}

void LinuxFrameSinkView::watch() {
  nameThisThread("player-sink");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait(lock, [this] { return drivesClock_ || stopping_; });
    if (stopping_) return;
    const int64_t last = lastTick_.load(std::memory_order_relaxed);
    // Timed, not polling: only a tick that takes the clock back, or detach, wakes it early.
    if (wake_.wait_until(lock, steadyAt(last) + kTickTimeout, [this] { return stopping_; })) return;
    // Ticks move lastTick_ without waking this thread, so the age is measured again after the
    // wait. With ticks at 0 and 16 ms the wait ends at 100 ms, finds an age of 84 ms and loops
    // with a deadline of 116 ms. drivesClock_ is checked because setVisible or stopClock may have
    // released the clock meanwhile.
    if (steadyNanos() - lastTick_.load(std::memory_order_relaxed) >= kTickTimeout.count() && drivesClock_)
      releaseClock();
  }
}

std::unique_ptr<PlayerView> createLinuxFrameSinkView(PlayerViewHost host) {
  return std::make_unique<LinuxFrameSinkView>(std::move(host));
}

}  // namespace tavrin::player
