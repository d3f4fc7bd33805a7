// The performance window: the displays the player can open it on, opening and closing it, the probe that
// checks that frames keep reaching it while the main window is out of sight, and the one way this module
// reaches the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "player/framework.h"
#include "player/native.h"
#include "player/result.h"
#include "webview/Json.h"
#include "webview/StrictJson.h"

namespace tavrin::webview {
struct Invoke;
}

namespace tavrin::shell::player::window {

inline constexpr const char* kClosedChannel = "receiving on a closed channel";
inline constexpr const char* kTaskDidNotComplete = "the blocking task did not complete";
inline constexpr const char* kNotASize = "the window's size is not a size";
inline constexpr const char* kNotOpen = "the performance window is not open";
inline constexpr const char* kDidNotClose = "the performance window did not close: ";
inline constexpr auto kSampleEvery = std::chrono::milliseconds(100);
inline constexpr uint64_t kLongestWaitMs = 60000;

// What an asynchronous operation hands on when it ends; called exactly once.
template <class T>
using Then = std::function<void(Result<T>)>;

namespace detail {

// One result from one sender; the receiver learns when the sender went away without sending.
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<T>> value;  // guarded by mutex
  bool closed = false;             // guarded by mutex
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    std::lock_guard lock(slot_->mutex);
    slot_->closed = true;
    slot_->changed.notify_all();
  }
  void send(Result<T> value) {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->value) slot_->value = std::move(value);
    slot_->changed.notify_all();
  }

 private:
  std::shared_ptr<Slot<T>> slot_;
};

template <class T>
Result<T> receive(Slot<T>& slot) {
  std::unique_lock lock(slot.mutex);
  slot.changed.wait(lock, [&] { return slot.value.has_value() || slot.closed; });
  if (slot.value) return std::move(*slot.value);
  return Error{kClosedChannel};
}

// Calls `then` once: with the result, or with kTaskDidNotComplete when the task holding it is dropped unrun.
template <class T>
class Once {
 public:
  explicit Once(Then<T> then) : then_(std::move(then)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  ~Once() {
    if (then_) then_(Error{kTaskDidNotComplete});
  }
  void operator()(Result<T> result) {
    auto then = std::move(then_);
    then_ = nullptr;
    then(std::move(result));
  }

 private:
  Then<T> then_;
};

}  // namespace detail

// Runs f on the main thread and hands its result to `then` from the blocking pool, where the wait is;
// no async worker waits meanwhile. The framework's refusal of the hop comes back at once.
template <class T>
void on_main(Framework& app, std::function<Result<T>(Framework&)> f, Then<T> then) {
  auto slot = std::make_shared<detail::Slot<T>>();
  auto sender = std::make_shared<detail::Sender<T>>(slot);
  auto held = app.shared_from_this();
  // The sender lives in the closure: when the closure goes unrun, the receiver hears the channel close.
  auto refused = app.to_main([held, f = std::move(f), sender = std::move(sender)] { sender->send(f(*held)); });
  if (refused) return then(Error{*refused});
  auto once = std::make_shared<detail::Once<T>>(std::move(then));
  app.spawn_blocking([slot = std::move(slot), once = std::move(once)] { (*once)(detail::receive(*slot)); });
}

// The argument of `player_perform_open`.
struct Perform {
  uint32_t display = 0;
  bool full_screen = false;
  double width = 0;
  double height = 0;
  bool operator==(const Perform&) const = default;
};

// Reads "perform" (object or array of two to four values); throws webview::ConversionError.
Perform read_perform(const webview::Json& value, const webview::RepeatedKeys& repeated);

webview::OrderedJson display_json(const DisplayInfo& display);

// The probe's answer.
struct Probe {
  uint64_t frames = 0;
  uint64_t presented = 0;
  uint64_t skipped = 0;
  bool is_minimized = false;
  bool is_hidden = false;
  webview::OrderedJson to_json() const;
  bool operator==(const Probe&) const = default;
};

// Main thread: closes the performance window when the host opened one.
Status close(Framework& app);
void close_on_main(Framework& app, Then<Done> then);
// The handler of the player's "windowClosed" events: posts a close to the main thread. Any thread.
std::function<void()> closer(Framework& app);

// The commands after their arguments were read.
void displays(Framework& app, Then<webview::OrderedJson> then);
void open(Framework& app, const Perform& perform, Then<Done> then);
void probe(Framework& app, std::string label, uint64_t timeout_ms, Then<Probe> then);

}  // namespace tavrin::shell::player::window

namespace tavrin::shell::player {

void player_displays(webview::Invoke& call);
void player_perform_open(webview::Invoke& call);
void player_perform_close(webview::Invoke& call);
void player_perform_probe(webview::Invoke& call);

}  // namespace tavrin::shell::player
