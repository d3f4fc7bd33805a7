// Frames the web UI pushes into one of the player's live-source slots: the request's two headers and the
// byte frame, checked in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frames/model.h"

namespace tavrin::shell::frames {

inline constexpr uint32_t kPlayerFrameSide = 960;
inline constexpr std::string_view kPlayerFrameRefusal = "a frame for the player is raw bytes, its header then its pixels";
inline constexpr std::string_view kKindHeader = "x-frames-kind";
inline constexpr std::string_view kSlotHeader = "x-frames-slot";
inline constexpr std::string_view kUnknownPlayerKind =
    "a frame for the player is a camera's, a screen's, NDI's, Spout's or Syphon's";
inline constexpr std::string_view kPlayerDrawsKinds = "the player draws cameras, screens, NDI, Spout and Syphon";

struct PlayerPush {
  std::string kind;
  uint32_t slot = 0;
  Frame frame;
};

// The checks of a pushed frame in their order; `is_kind` tells the player's five kind names.
Result<PlayerPush> read_player_push(std::span<const uint8_t> bytes, const std::map<std::string, std::string>& headers,
                                    const std::function<bool(std::string_view)>& is_kind);
// A decimal u32 with an optional leading "+" and nothing else.
std::optional<uint32_t> whole_slot(std::string_view text);

}  // namespace tavrin::shell::frames
