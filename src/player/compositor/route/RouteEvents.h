// Reading the player's "frameRoute" event, and the names of routes and reasons as the events say them.
#pragma once

#include <optional>
#include <string_view>

#include "player/compositor/route/Route.h"

namespace tavrin::shell::player::compositor {

// Nothing when the text is not JSON, is of another kind, or does not read as a `RouteEvent` (a key its
// records repeat makes it unreadable).
std::optional<RouteEvent> read_route_event(std::string_view text);

// Exact, case-sensitive names; nothing for any other text.
std::optional<Route> route_named(std::string_view name);
std::optional<Reason> reason_named(std::string_view name);

}  // namespace tavrin::shell::player::compositor
