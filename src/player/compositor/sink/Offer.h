// The frame sink the compositor offers the player: routes, format and modifiers from what its GL can
// import, less the routes given up in this run.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "player/compositor/Caps.h"
#include "player/compositor/route/Route.h"
#include "player/result.h"
#include "tavrin_player.h"

namespace tavrin::shell::player::compositor::sink {

inline constexpr const char* kRouteVariable = "TAVRIN_PLAYER_FRAME_ROUTE";
inline constexpr const char* kNeverRealized = "the preview's GL area was never realized";
inline constexpr uint32_t kAb24 = 0x34324241;  // DRM fourcc "AB24"

// The compositor's fields the offer reads and writes.
struct OfferState {
  const Caps& caps;
  std::vector<Route>& failed_routes;
  RouteReport& report;
  bool& announced;
  TavrinPlayerFrameSink& record;
};

// Main thread. `context` is what the last realize recorded; `forced` the value of the route variable.
Result<const TavrinPlayerFrameSink*> prepare_sink(const Context& context, OfferState state,
                                                  std::optional<std::string_view> forced);

// The route variable's value, read now.
std::optional<std::string_view> forced_route();

}  // namespace tavrin::shell::player::compositor::sink
