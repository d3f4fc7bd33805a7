// The publication table's operations behind the web UI's publish commands, and the hub's side of the
// player's frames: frames pushed into a live-source slot and the player's view published into a publication.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "frames/hub.h"
#include "frames/model.h"
#include "frames/push.h"

namespace tavrin::shell::frames {

inline constexpr uint32_t kDefaultSampleRate = 48000;
inline constexpr std::string_view kNoPublishTarget = "no publish target ";
inline constexpr std::string_view kPublishedFrameRefusal = "a published frame is raw bytes, its header then its pixels";
inline constexpr std::string_view kNoOpenPublication = "no open publication ";

struct PublishStart {
  std::string target;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames_per_second = 0;
  std::optional<uint64_t> audio_tap;
  std::optional<uint32_t> sample_rate;  // absent: 48000
};

// The new publication's connection id. A start refused at any step leaves no entry, and uses an id only
// when the target started a publication.
Result<uint32_t> publish_start(Frames& frames, const PublishStart& request);
// One frame, header and pixels, to its publication; the publication's state after it.
Result<PublishState> publish_frame(Frames& frames, std::span<const uint8_t> bytes);
// Null for an id that is not open or a publication that ended by itself.
std::optional<PublishState> publish_state(Frames& frames, uint32_t connection);
// `stop_player_connection` runs first, whether or not the id is open; then the publication is removed,
// stopped outside the hub's locks, and its last state answered. Null for an id that is not open.
std::optional<PublishState> publish_stop(Frames& frames, uint32_t connection,
                                         const std::function<void()>& stop_player_connection);

// The player's view published into a publication.
inline constexpr std::string_view kFrameDoesNotFill = "a frame the player drew does not fill its size";

// The deliver callback of a connection: each frame the player drew, numbered from `next_player_frame`,
// taken by the publication under the publications lock.
PublishSend player_deliver(std::weak_ptr<Frames> frames, uint32_t connection);
// The size callback's answer: what the publication under the id shares at that size, if anything.
std::optional<SharedTexture> player_shared(Frames& frames, uint32_t connection, const std::optional<AdapterId>& adapter,
                                           uint32_t width, uint32_t height);
// The open publication started last on the target, if any.
std::optional<uint32_t> player_publication(Frames& frames, std::string_view target);

// What `player_publish` asks of the player host.
struct PlayerPublishing {
  using SizeCallback = std::function<std::optional<SharedTexture>(uint32_t width, uint32_t height)>;
  using SharedSend = std::shared_ptr<const PublishSend>;
  // Absent without a running player; else the player's GPU adapter, if it reports one.
  std::function<std::optional<std::optional<AdapterId>>()> running_adapter;
  // The player's view size, 1 × 1 without a player state.
  std::function<std::pair<uint32_t, uint32_t>()> view_size;
  // Starts a shared-texture publication of the view when the size callback answers a texture at the view's
  // size; absent when it answered none (the view then goes out as copies).
  std::function<std::optional<Status>(uint32_t connection, SizeCallback size, uint32_t width, uint32_t height,
                                      SharedSend deliver, uint32_t frames_per_second, uint32_t max_side)>
      start_shared;
  // Attaches a copy sink for the target.
  std::function<Status(uint32_t connection, SharedSend deliver, uint32_t frames_per_second, uint32_t max_side)>
      start_copy;
};

// The connection id that now carries the player's frames.
Result<uint32_t> player_publish(const std::shared_ptr<Frames>& frames, std::string_view target,
                                uint32_t frames_per_second, uint32_t max_side, const PlayerPublishing& player);

}  // namespace tavrin::shell::frames
