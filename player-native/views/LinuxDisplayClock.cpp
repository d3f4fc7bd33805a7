/*
 * Drives a view's tick callback either from Present completion events or from a timer thread, a
 * choice the constructor makes once. With Present, each completion that handle accepts while
 * running ticks and requests the next, a chain that setRunning starts; otherwise timerLoop sleeps
 * on wake_ between deadlines. Both paths tick with mutex_ held, so the callback must not call
 * setRunning.
 */
#include "views/LinuxDisplayClock.h"

#include <xcb/present.h>

#include <cstdlib>
#include <memory>

#include "views/LinuxViewCounters.h"
#include "runtime/ThreadName.h"

namespace tavrin::player {

namespace {

constexpr uint32_t kNotifyMsc = XCB_PRESENT_COMPLETE_KIND_NOTIFY_MSC;

// The Present major opcode when the server has Present and answers its version query, else 0.
uint8_t presentOpcode(xcb_connection_t* connection) {
  // xcb owns this cached reply, so it is not freed, unlike the version reply below.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_present_id);
  if (!extension || !extension->present) return 0;
  std::unique_ptr<xcb_present_query_version_reply_t, decltype(&std::free)> version(
      xcb_present_query_version_reply(connection, xcb_present_query_version(connection, 1, 2), nullptr),
      &std::free);
  return version ? extension->major_opcode : 0;
}

}  // namespace

std::chrono::steady_clock::time_point nextTimerDeadline(std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::steady_clock::time_point now) {
  // With the 16.667 ms period, a deadline of 100 ms handled at 105 gives 116.667; handled at 130,
  // that is past, so the result is 146.667.
  const auto next = deadline + kTimerPeriod;
  return next < now ? now + kTimerPeriod : next;
}

LinuxDisplayClock::LinuxDisplayClock(xcb_connection_t* connection, xcb_window_t window, std::function<void()> tick)
    : connection_(connection), window_(window), tick_(std::move(tick)) {
  if (!std::getenv("TAVRIN_PLAYER_NO_PRESENT")) presentOpcode_ = presentOpcode(connection_);
  if (presentOpcode_) {
    presentEventId_ = xcb_generate_id(connection_);
    xcb_present_select_input(connection_, presentEventId_, window_, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xcb_flush(connection_);
    return;
  }
  timer_ = std::thread([this] { timerLoop(); });
}

LinuxDisplayClock::~LinuxDisplayClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running_ = false;
  }
  wake_.notify_all();
  // Joined with mutex_ released, since timerLoop needs it to see stopping_. With Present there is
  // no thread to join.
  if (timer_.joinable()) timer_.join();
}

void LinuxDisplayClock::setRunning(bool running) {
  {
    std::lock_guard lock(mutex_);
    running_ = running;
    // A notification still pending from before a stop is reused; a second request would start a
    // second chain and tick twice per counter value.
    if (presentOpcode_ && running_ && !notifyPending_) requestNotify();
  }
  wake_.notify_all();
}

void LinuxDisplayClock::requestNotify() {
  ++serial_;
  // Target 0 is already past, so divisor 1 with remainder 0 selects the next counter value; a
  // divisor of 0 would be answered at once.
  xcb_present_notify_msc(connection_, window_, serial_, 0, 1, 0);
  xcb_flush(connection_);
  notifyPending_ = true;
}

bool LinuxDisplayClock::handle(const xcb_generic_event_t* event) {
  if (!presentOpcode_ || (event->response_type & 0x7F) != XCB_GE_GENERIC) return false;
  const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  if (generic->extension != presentOpcode_ || generic->event_type != XCB_PRESENT_COMPLETE_NOTIFY) return false;
  const auto* complete = reinterpret_cast<const xcb_present_complete_notify_event_t*>(event);
  if (complete->event != presentEventId_ || complete->kind != kNotifyMsc) return true;
  std::lock_guard lock(mutex_);
  notifyPending_ = false;
  if (running_) {
    linuxViewCounters().presentTicks.fetch_add(1, std::memory_order_relaxed);
    tick_();
    requestNotify();
  }
  return true;
}

void LinuxDisplayClock::timerLoop() {
  nameThisThread("player-vsync");
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (!running_) {
      wake_.wait(lock, [this] { return running_ || stopping_; });
      // After a pause the first tick comes one full period later, not at the stale deadline.
      deadline = std::chrono::steady_clock::now() + kTimerPeriod;
      continue;
    }
    // A wake before the deadline (setRunning, or a spurious one) waits again.
    if (wake_.wait_until(lock, deadline, [this] { return !running_ || stopping_; })) continue;
    const auto now = std::chrono::steady_clock::now();
    linuxViewCounters().timerTicks.fetch_add(1, std::memory_order_relaxed);
    tick_();
    deadline = nextTimerDeadline(deadline, now);
  }
}

}  // namespace tavrin::player
