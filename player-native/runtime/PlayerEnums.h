#pragma once
// The C interface's enumerations: one table each gives the number and its text.

#include <cstdint>
#include <string_view>

#include "tavrin_player.h"

namespace tavrin::player {

struct EnumName {
  uint32_t value;
  std::string_view text;
};

inline constexpr EnumName kSourceKindNames[] = {
    {TAVRIN_PLAYER_SOURCE_CAMERA, "camera"}, {TAVRIN_PLAYER_SOURCE_SCREEN, "screen"},
    {TAVRIN_PLAYER_SOURCE_NDI, "ndi"},       {TAVRIN_PLAYER_SOURCE_SPOUT, "spout"},
    {TAVRIN_PLAYER_SOURCE_SYPHON, "syphon"},
};

inline constexpr EnumName kPublishTargetNames[] = {
    {TAVRIN_PLAYER_PUBLISH_SPOUT, "spout"},
    {TAVRIN_PLAYER_PUBLISH_SYPHON, "syphon"},
    {TAVRIN_PLAYER_PUBLISH_NDI, "ndi"},
};

inline constexpr EnumName kFrameRouteNames[] = {
    {TAVRIN_PLAYER_ROUTE_DMABUF, "dmabuf"},
    {TAVRIN_PLAYER_ROUTE_OPAQUE, "opaque"},
    {TAVRIN_PLAYER_ROUTE_COPY, "copy"},
};

inline constexpr uint32_t kMaxSourceKind = TAVRIN_PLAYER_SOURCE_SYPHON;
inline constexpr uint32_t kMaxPublishTarget = TAVRIN_PLAYER_PUBLISH_NDI;
inline constexpr uint32_t kMaxFrameRoute = TAVRIN_PLAYER_ROUTE_COPY;

template <size_t N>
constexpr std::string_view nameIn(const EnumName (&table)[N], uint32_t value, std::string_view otherwise) {
  for (const auto& entry : table)
    if (entry.value == value) return entry.text;
  return otherwise;
}

// Above 4 the kind is refused before it is named; "unknown" only guards against a caller that did not check.
constexpr std::string_view sourceKindName(TavrinPlayerSourceKind kind) {
  return nameIn(kSourceKindNames, kind, "unknown");
}
constexpr std::string_view publishTargetName(TavrinPlayerPublishTarget target) {
  return nameIn(kPublishTargetNames, target, "unknown");
}
// Any route other than dmabuf and opaque reads as the copy route.
constexpr std::string_view frameRouteName(TavrinPlayerFrameRoute route) {
  return nameIn(kFrameRouteNames, route, "copy");
}

}  // namespace tavrin::player
