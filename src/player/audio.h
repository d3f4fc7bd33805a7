// The audio output policy: which device the player plays through, what the page learns of it, and the
// real-time priority asked for its audio thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "player/result.h"
#include "webview/App.h"
#include "webview/Json.h"

namespace tavrin::shell::player {

struct PlayerState;

namespace audio {

// The player's "audioDevice" event as the host reads it.
struct DeviceEvent {
  std::string change;
  std::string device_id;
  std::string message;
  std::optional<uint32_t> sample_rate;
  std::optional<uint32_t> buffer_frames;
  uint64_t thread_id = 0;
};

// Start the output on the system default device (the policy never names another).
struct Start {
  std::optional<std::string> device;
  bool operator==(const Start&) const = default;
};
// Ask for real-time priority for that thread on a runner of its own.
struct Realtime {
  uint64_t thread_id = 0;
  bool operator==(const Realtime&) const = default;
};
using Action = std::variant<Start, Realtime>;

// Nothing for a text that is not a well-formed "audioDevice" event; only texts that hold the quoted
// kind are parsed.
std::optional<DeviceEvent> read_event(std::string_view text);

// Runs the policy's actions after the audio lock was released: starts on the dispatcher thread, each
// real-time request on a detached runner of its own.
void apply(const std::shared_ptr<PlayerState>& state, const std::vector<Action>& actions);
// The dispatcher's audio step: read, the policy step under the audio lock, then the actions.
void observe(const std::shared_ptr<PlayerState>& state, std::string_view text);
// Stops the microphones the page opened into the running player.
void on_page_load(webview::App& app);

// The commands after their arguments were read.
Status select(PlayerState& state, const std::optional<std::string>& id);
Result<webview::Json> devices(PlayerState& state);
Status record(PlayerState& state, bool self_test, uint32_t frames);
Result<std::vector<uint8_t>> recording(PlayerState& state, bool self_test);

inline constexpr const char* kNoAudioYet = "none: no audio has started";
inline constexpr const char* kDefaultDidNotStart = "the default audio device did not start: ";
inline constexpr const char* kRecordingIncomplete = "the recording is not complete";

}  // namespace audio

// An id the audio state keeps and its answers share: copying it copies a pointer, never the text, so that
// a page's id of any size costs the main thread nothing to answer. Empty is none.
class SharedId {
 public:
  SharedId() = default;
  SharedId(std::nullopt_t) {}
  SharedId(const char* text) : SharedId(std::string(text)) {}
  SharedId(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedId(std::optional<std::string> text) {
    if (text) *this = SharedId(std::move(*text));
  }
  explicit operator bool() const { return text_ != nullptr; }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::optional<std::string> copy() const { return text_ ? std::optional<std::string>(*text_) : std::nullopt; }
  friend bool operator==(const SharedId& a, const std::optional<std::string>& b) {
    return a ? b && *a == *b : !b;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

struct AudioState {
  SharedId device_id;  // the chosen device; none is the system default
  SharedId playing_id;
  std::optional<std::string> background;
  std::optional<uint32_t> sample_rate;
  std::optional<uint32_t> buffer_frames;
  bool is_lost = false;
  bool is_null = false;  // the running player plays to the null device

  // The policy step; called with the audio lock held, so it only changes fields.
  std::vector<audio::Action> on_event(const audio::DeviceEvent& event);
  // The answer of `player_audio_current`, keys in their order.
  webview::Json current() const;
  // Whether current() holds texts of a large answer's size.
  bool large_answer() const;
};

void player_audio_select(webview::Invoke& call);
void player_audio_current(webview::Invoke& call);
void player_audio_devices(webview::Invoke& call);
void player_audio_record(webview::Invoke& call);
void player_audio_recording(webview::Invoke& call);

}  // namespace tavrin::shell::player
