// Frame sources into the player's live-source slots: the hooks that hand a routed source's frames to the
// running player, the counts of frames that took each path, and the command that reports them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/frame.h"
#include "player/ffi.h"
#include "webview/App.h"
#include "webview/Json.h"
#include "webview/StrictJson.h"

namespace tavrin::shell::player {

struct PlayerState;

namespace media {

inline constexpr size_t kKinds = 5;

// The live-source kinds, numbered as the player numbers them.
class SourceKind {
 public:
  enum Value : uint32_t { Camera = 0, Screen = 1, Ndi = 2, Spout = 3, Syphon = 4 };
  constexpr SourceKind(Value value) : value_(value) {}
  // The exact lower-case name only.
  static std::optional<SourceKind> parse(std::string_view text);
  const char* name() const;
  uint32_t value() const { return value_; }
  bool offers_shared() const { return value_ == Spout || value_ == Syphon; }
  bool operator==(const SourceKind&) const = default;

 private:
  Value value_;
};

struct PlayerSlot {
  SourceKind kind = SourceKind::Camera;
  uint32_t slot = 0;
  bool operator==(const PlayerSlot&) const = default;
};

// {"kind", "slot"} or [kind, slot]; `repeated` are the JSON pointers of repeated keys, `pointer` the
// argument's own. Throws webview::ConversionError.
PlayerSlot read_player_slot(const webview::Json& value, std::string_view pointer = "/player",
                            const webview::RepeatedKeys& repeated = {});

struct Counts {
  std::atomic<uint64_t> cpu{0};
  std::atomic<uint64_t> gpu{0};
};
// Process-wide, by kind; only ever grow.
std::array<Counts, kKinds>& counts();

// The 56-byte record the player takes for a shared texture.
TavrinPlayerSharedTexture shared_record(const frames::SharedTexture& texture);

bool deliver_running(PlayerState* state, uint32_t slot, SourceKind kind, const frames::Frame& frame);
bool deliver_running(webview::App& app, uint32_t slot, SourceKind kind, const frames::Frame& frame);
void stop_running(PlayerState* state, uint32_t slot, SourceKind kind);
void stop_running(webview::App& app, uint32_t slot, SourceKind kind);
frames::PlayerRoute route(const std::weak_ptr<PlayerState>& state, uint32_t slot, SourceKind kind);
frames::PlayerRoute route(webview::App& app, uint32_t slot, SourceKind kind);

// The body of `frames_player_paths`: the counters of each kind and the running player's publish report.
webview::OrderedJson player_paths(PlayerState* state);

}  // namespace media

void frames_player_paths(webview::Invoke& call);

}  // namespace tavrin::shell::player
