// The frame routes between the player and the preview, why a route was left, and what the player's
// "frameRoute" event says about them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::shell::player::compositor {

enum class Route : uint8_t { Dmabuf = 0, Opaque = 1, Copy = 2 };
enum class Reason : uint8_t { Unsupported = 0, Import = 1, Probe = 2, Fence = 3, Access = 4, Forced = 5 };

inline constexpr std::array<const char*, 3> kRouteNames = {"dmabuf", "opaque", "copy"};
inline constexpr std::array<const char*, 6> kReasonNames = {"unsupported", "import", "probe",
                                                            "fence",       "access", "forced"};

inline const char* route_name(Route route) { return kRouteNames[static_cast<uint8_t>(route)]; }
inline const char* reason_name(Reason reason) { return kReasonNames[static_cast<uint8_t>(reason)]; }

// Route in use, route fallen back from, and why; copied under a lock for other threads.
struct RouteReport {
  std::optional<Route> route;
  std::optional<Route> fallback_from;
  std::optional<Reason> fallback_reason;
  bool operator==(const RouteReport&) const = default;
};

struct Skip {
  std::string route;
  std::string reason;
};

// What the compositor reads of the player's "frameRoute" event.
struct RouteEvent {
  std::optional<std::string> route;
  std::optional<std::string> reason;
  std::vector<Skip> skipped;
};

}  // namespace tavrin::shell::player::compositor
