// The bodies of the web UI's source commands and of the page-load cleanup, apart from the framework's
// calls, channels and the player host, which the command layer hands in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/hub.h"
#include "webview/Json.h"

namespace tavrin::shell::frames {

inline constexpr std::string_view kSlotOutOfRange = "a live source's slot is below 16";
inline constexpr uint32_t kPlayerSlots = 16;

// Every kind and target with its availability, asked anew.
Kinds frames_kinds(Frames& frames);

// The kind's own list, asked without the registry lock.
Result<std::vector<SourceEntry>> frames_sources(Frames& frames, std::string_view kind);

struct OpenRequest {
  std::string kind;
  std::string id;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames_per_second = 0;
  std::optional<std::string> shared_buffer;  // read, without effect: frames always come through the channel
};

// Reads the request's player slot, if any, and builds its route: none without a slot, or the message of a
// slot that is refused. Asked only once the kind was found.
using RouteFor = std::function<Result<std::optional<PlayerRoute>>()>;

Result<Opened> frames_open(Frames& frames, const OpenRequest& request, const RouteFor& route, Send send,
                           EndWatch ended);

// The player route of a slot, or "a live source's slot is below 16" for slot 16 and above.
Result<std::optional<PlayerRoute>> checked_route(uint32_t slot, const std::function<PlayerRoute()>& make);

// A source's end watch that forwards only its first end, from whichever thread calls first, as the JSON
// boolean; a send that fails is ignored and the watch stays spent.
EndWatch notify_once(std::function<void(const webview::Json&)> send);

// At every page load: the player's view publications (`stop_player_publications`), then every opened
// source, then the target names, then the publications, each map emptied under its lock and its entries
// closed outside all hub locks.
void clear_for_page_load(Frames& frames, const std::function<void()>& stop_player_publications);

}  // namespace tavrin::shell::frames
