// `Native`: the shell's shared handle on one running player. Every call into the player's C interface
// goes through it; each fills the record the entry point expects and turns the status into an English
// error text. Releasing the last reference stops the player's audio and destroys the player.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "player/events.h"
#include "player/ffi.h"
#include "player/result.h"
#include "player/view.h"
#include "webview/Json.h"

namespace tavrin::shell::player {

struct NativeOptions {
  std::optional<std::filesystem::path> export_folder;
  uint32_t frame_fence_mode = 0;  // 0 none, 1 sync file, 2 opaque semaphore descriptor
  bool use_test_adapter = false;
  bool null_audio = false;
  bool live_audio = true;
};

struct AudioDeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  webview::Json to_json() const;  // {"id", "isDefault", "name"} in that order
  bool operator==(const AudioDeviceInfo&) const = default;
};

struct DisplayInfo {
  std::string name;
  double width = 0;
  double height = 0;
  double scale = 0;
  uint32_t index = 0;
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

// Where a view goes; the callers always give a frame-sink view (kind 3, surface code 1, flag 0).
struct AttachTarget {
  uint32_t kind = 0;
  uint64_t first = 0;
  uint64_t second = 0;
  uint32_t surface = 0;
  uint8_t flag = 0;
};

// A performance window: display index, full screen, and a size (0 for the player's default).
struct WindowOptions {
  uint32_t display = 0;
  bool full_screen = false;
  double width = 0;
  double height = 0;
};

// An RGBA8 frame with packed rows; the pixels stay the caller's.
struct RgbaFrame {
  std::span<const uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
};

// The pixels of an offscreen render: width × height × 4 bytes of RGBA8.
class Pixels {
 public:
  Pixels() = default;
  Pixels(uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

class Native {
 public:
  // Creates a player whose events go into the queue; the error is the status text of the call.
  static Result<std::shared_ptr<Native>> create(std::shared_ptr<EventQueue> queue, const NativeOptions& options,
                                                const ffi::EntryPoints& entry);

  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  // Stops the player's audio, then destroys the player. Never on the player's own JS thread.
  ~Native();

  const std::shared_ptr<EventQueue>& queue() const { return queue_; }
  const ffi::EntryPoints& entry() const { return *entry_; }

  // Any thread, unless a line says otherwise; no shell lock is held across a call into the player.
  Status post(std::string_view message) const;
  // Blocks until the player has rendered: never on the main thread or the async runtime.
  Result<Pixels> render_offscreen(uint32_t width, uint32_t height, double time_ms) const;
  Status attach(const AttachTarget& target, const view::Frame& frame) const;
  Status set_frame(const view::Frame& frame) const;
  Status set_visible(bool visible) const;
  Status detach() const;
  Result<std::vector<DisplayInfo>> displays() const;
  Status open_window(const WindowOptions& options) const;
  Status close_window() const;
  Result<std::vector<AudioDeviceInfo>> audio_devices() const;
  Status start_audio(const std::optional<std::string>& device_id) const;
  // Streaming threads: these allocate nothing on success.
  Status midi_in(std::span<const uint8_t> bytes, uint64_t time_ns) const;
  Status frame_in(uint32_t kind, uint32_t slot, const RgbaFrame& frame) const;
  Status audio_in(uint32_t slot, uint32_t channels, std::span<const float> samples, uint64_t time_ns) const;
  Status audio_idle(uint32_t slot, uint32_t channels) const;
  Status record(uint32_t frames) const;
  // Nothing while no recording has finished; else planar f64 samples, left then right.
  Result<std::optional<std::vector<uint8_t>>> recording() const;
  Status export_cancel(std::string_view id) const;
  Result<std::string> publish_report() const;
  Status set_output_tap(const TavrinPlayerOutputTap* tap) const;
  Result<std::vector<AudioDeviceInfo>> microphone_devices() const;
  Status microphone_start(const std::optional<std::string>& device_id, uint32_t slot) const;
  Status microphone_stop(uint32_t slot) const;
  // Stops every microphone this shell started, ignoring the statuses.
  void microphone_stop_all() const;
  Status publish_attach(uint32_t target, const TavrinPlayerPublishSink& sink) const;
  Status publish_detach(uint32_t target) const;
  Status texture_in(uint32_t kind, uint32_t slot, const TavrinPlayerSharedTexture& texture) const;
  Status source_stop(uint32_t kind, uint32_t slot) const;
  std::optional<std::pair<uint32_t, uint32_t>> gpu_adapter() const;
  // Main thread: the preview's calls on a frame-sink view. The fence descriptor passes to the player
  // whatever the answer.
  Status frame_release(uint32_t id, int fence_fd) const;
  Status view_tick() const;
  Status set_screen(int32_t x, int32_t y, bool active) const;

  // The slots in which this shell started a microphone, for tests and the page-load hook.
  std::set<uint32_t> microphones() const;

  // Held until after the player is destroyed: what the player's callbacks point at (its output tap's relay).
  void keep_until_destroyed(std::shared_ptr<void> held) const;

 private:
  Native(std::shared_ptr<EventQueue> queue, TavrinPlayer* handle, const ffi::EntryPoints& entry);

  std::shared_ptr<EventQueue> queue_;
  mutable std::mutex microphonesMutex_;
  mutable std::set<uint32_t> microphones_;  // guarded by microphonesMutex_, never held across a call
  mutable std::mutex keptMutex_;
  mutable std::vector<std::shared_ptr<void>> kept_;  // guarded by keptMutex_; released after the destroy
  TavrinPlayer* handle_;
  const ffi::EntryPoints* entry_;
};

// The 64-byte probe pattern of frame-sink pools, or the status text.
Result<std::array<uint8_t, 64>> frame_probe(const ffi::EntryPoints& entry);

// The player's monotonic clock in nanoseconds; nothing when the entry point fails. Allocates nothing.
std::optional<uint64_t> clock_ns(const ffi::EntryPoints& entry);

}  // namespace tavrin::shell::player
