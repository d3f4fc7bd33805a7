// Publishing the player's view: publish sinks attached to the running player, a relay thread per sink that
// hands the newest frame to a frames-hub publication, and the process-wide table of attachments that
// outlives the player, so that publications follow a player restart and the view's size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/frame.h"
#include "frames/latest.h"
#include "frames/model.h"
#include "frames/shared_target.h"
#include "player/result.h"
#include "tavrin_player.h"
#include "webview/App.h"

namespace tavrin::shell::player {

class Framework;
class Native;
struct PlayerState;

namespace publish {

inline constexpr const char* kPublishesNo = "the player publishes no ";
inline constexpr const char* kNotPublished = "a frame the player drew was not published: ";
inline constexpr const char* kDidNotStop = "the player did not stop publishing: ";
inline constexpr const char* kDidNotResume = "the player did not resume publishing: ";
inline constexpr const char* kDidNotResize = "the player did not resize its shared texture: ";
inline constexpr const char* kSpawnFailed = "failed to spawn thread: ";

// What the player takes: copies at up to 30 frames a second, shared textures at up to 60, both at most
// 960 pixels on the longer side.
inline constexpr uint32_t kCopyRate = 30;
inline constexpr uint32_t kSharedRate = 60;
inline constexpr uint32_t kLargestSide = 960;
inline constexpr uint32_t kViewBound = 16384;
inline constexpr auto kRelayWake = std::chrono::milliseconds(100);
inline constexpr auto kSettle = std::chrono::milliseconds(250);

// "spout" 0, "syphon" 1, "ndi" 2; the exact names only.
std::optional<int32_t> target_number(std::string_view name);

// A publication's send function, shared by every sink and re-attach of that publication.
using Send = std::shared_ptr<const frames::PublishSend>;
// Asks a publication for a texture target of (width, height).
using TargetFor = std::shared_ptr<const std::function<std::shared_ptr<frames::SharedTarget>(uint32_t, uint32_t)>>;

// The publication's tally as the relay thread last read it: -1 not reported, 0 off, 1 on.
struct Tally {
  std::atomic<int32_t> program{-1};
  std::atomic<int32_t> preview{-1};
};

// The next frame's buffer, made by the relay thread once it has sent a frame: the player's thread then
// copies into pages already mapped instead of taking their faults itself.
class SpareBuffer {
 public:
  // The player's threads: the waiting buffer when it has this length.
  std::optional<std::vector<uint8_t>> take(size_t length);
  // Relay thread: makes a buffer of this length unless one waits already.
  void prepare(size_t length);

 private:
  std::mutex mutex_;
  std::vector<uint8_t> buffer_;  // guarded by mutex_; empty while none waits
};

// User data of a copy sink: the mailbox the player's callbacks fill and the tally they read. Its relay
// thread runs until the relay is destroyed, then sends at most the frame that was already waiting.
class Relay {
 public:
  using Mailbox = frames::Latest<frames::Frame>;

  // The error is "failed to spawn thread: " and the system's reason.
  static Result<std::unique_ptr<Relay>> start(Send send);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Closes the mailbox; the thread notices and ends on its own.
  ~Relay();

  const std::shared_ptr<Mailbox>& latest() const { return latest_; }
  const std::shared_ptr<Tally>& tally() const { return tally_; }
  const std::shared_ptr<SpareBuffer>& spare() const { return spare_; }

 private:
  Relay() = default;
  std::shared_ptr<Mailbox> latest_;
  std::shared_ptr<Tally> tally_;
  std::shared_ptr<SpareBuffer> spare_;
};

// User data of a shared-texture sink: the target the player copies into, and a relay for fallback copies.
struct Hybrid {
  std::shared_ptr<frames::SharedTarget> target;
  std::unique_ptr<Relay> relay;
};

// Copies a frame with packed rows into the relay's mailbox; a frame without pixels or with padded rows is
// dropped. Called on the player's threads.
void offer_frame(Relay& relay, const TavrinPlayerFrame& frame);

// The sink callbacks, called on the player's threads; null arguments do nothing.
void on_frame(void* user, const TavrinPlayerFrame* frame, uint64_t time_stamp) noexcept;
void on_hybrid_frame(void* user, const TavrinPlayerFrame* frame, uint64_t time_stamp) noexcept;
void on_copied(void* user, uint64_t time_stamp) noexcept;
void on_tally(void* user, int32_t* program, int32_t* preview) noexcept;
void on_release(void* user) noexcept;
void on_shared_release(void* user) noexcept;

// The sink records with the rate and side clamped to what the player takes.
TavrinPlayerPublishSink copy_sink(Relay* relay, int32_t target, uint32_t frames_per_second, uint32_t max_side);
TavrinPlayerPublishSink shared_sink(Hybrid* hybrid, const frames::SharedTexture& texture, uint32_t frames_per_second,
                                    uint32_t max_side);

// One shared-texture publication of the view: the size last attached and the target in use.
class ViewShare {
 public:
  struct Held {
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<frames::SharedTarget> target;
  };

  // Nothing when the publication offers no target at that size.
  static std::unique_ptr<ViewShare> start(TargetFor target_for, uint32_t width, uint32_t height, Send send,
                                          uint32_t frames_per_second, uint32_t max_side);

  const TargetFor target_for;
  const Send send;
  std::mutex held_mutex;
  Held held;  // guarded by held_mutex, which is held across the player calls that attach it
  const uint32_t frames_per_second;  // as asked, unclamped
  const uint32_t max_side;           // as asked, unclamped

 private:
  ViewShare(TargetFor target_for, Send send, Held held, uint32_t frames_per_second, uint32_t max_side);
};

// Attaches a copy sink for the target; a refusal destroys the relay at once.
Status attach(const Native& player, int32_t target, Send send, uint32_t frames_per_second, uint32_t max_side);
// The caller holds the share's `held_mutex`. Without a target: a copy sink.
Status attach_held(ViewShare& share, const Native& player, int32_t target,
                   const std::shared_ptr<frames::SharedTarget>& shared);

// The frames hub's commands and hooks; a null state is a player host that is not managed.
Status start_running(PlayerState* state, std::string_view target, uint32_t connection, Send send,
                     uint32_t frames_per_second, uint32_t max_side);
Status start_shared_running(PlayerState* state, std::string_view target, uint32_t connection,
                            std::unique_ptr<ViewShare> share);
// Absent without a running player; else the player's adapter answer.
std::optional<std::optional<std::pair<uint32_t, uint32_t>>> running_adapter(PlayerState* state);
void stop_connection(PlayerState* state, uint32_t connection);
void stop_every(PlayerState* state);
// After a player start: every recorded publication is attached to the new player.
void reattach_every(PlayerState* state);
// After each change of the view's rectangle: the last of a burst resizes, 250 ms after it.
void resize_when_settled(Framework& app);
void resize_every(PlayerState* state);

Status start_running(webview::App& app, std::string_view target, uint32_t connection, Send send,
                     uint32_t frames_per_second, uint32_t max_side);
Status start_shared_running(webview::App& app, std::string_view target, uint32_t connection,
                            std::unique_ptr<ViewShare> share);
std::optional<std::optional<std::pair<uint32_t, uint32_t>>> running_adapter(webview::App& app);
void stop_connection(webview::App& app, uint32_t connection);
void stop_every(webview::App& app);
void resize_when_settled(webview::App& app);

// The connection recorded for each target number.
std::map<int32_t, uint32_t> attached_connections();

// Replaces how relay threads are started until given null; the starter runs the body on a new thread or
// throws std::system_error. For tests of a thread that cannot start.
void use_thread_starter_for_tests(std::function<void(std::function<void()> body)> starter);

}  // namespace publish
}  // namespace tavrin::shell::player
