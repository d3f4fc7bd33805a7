/*
 * Carries out the source commands on the hub: it looks a kind up in the registry, lists its
 * sources, or opens one through Frames::open_kind with an optional player route. The page-load
 * cleanup empties the hub's tables again. Errors from each step are passed on unchanged.
 */
#include "frames/sources.h"

#include <atomic>
#include <memory>

namespace tavrin::shell::frames {

Kinds frames_kinds(Frames& frames) { return frames.registry.list(); }

Result<std::vector<SourceEntry>> frames_sources(Frames& frames, std::string_view kind) {
  auto found = frames.registry.source_kind(kind);
  if (!found) return Error{std::move(found).take_error()};
  return (*found)->sources();
}

Result<Opened> frames_open(Frames& frames, const OpenRequest& request, const RouteFor& route, Send send,
                           EndWatch ended) {
  auto kind = frames.registry.source_kind(request.kind);
  if (!kind) return Error{std::move(kind).take_error()};
  std::optional<PlayerRoute> player;
  // An empty function means no player route. A refused route returns before open_kind, so no
  // source has been opened that would need closing.
  if (route) {
    auto made = route();
    if (!made) return Error{std::move(made).take_error()};
    player = std::move(*made);
  }
  auto id = frames.open_kind(*kind, request.kind, request.id, request.width, request.height,
                             request.frames_per_second, std::move(send), std::move(player), std::move(ended));
  if (!id) return Error{std::move(id).take_error()};
  return Opened{*id, Inbound::Channel};
}

Result<std::optional<PlayerRoute>> checked_route(uint32_t slot, const std::function<PlayerRoute()>& make) {
  // Slot 15 is the last accepted; for 16 and above `make` is never called.
  if (slot >= kPlayerSlots) return Error{std::string(kSlotOutOfRange)};
  return std::optional<PlayerRoute>(make());
}

EndWatch notify_once(std::function<void(const webview::Json&)> send) {
  struct Notifier {
    std::function<void(const webview::Json&)> send;
    std::atomic<bool> sent{false};
  };
  // Shared because std::function copies its target: all copies of the watch then use one flag and
  // still send once between them.
  auto notifier = std::make_shared<Notifier>();
  notifier->send = std::move(send);
  return [notifier](bool value) {
    // The exchange lets exactly one of several racing threads through, and marks the watch spent
    // before the send is tried.
    if (notifier->sent.exchange(true)) return;
    try {
      notifier->send(webview::Json(value));
    } catch (...) {
      // A page that has gone away: the end is lost with it.
    }
  };
}

void clear_for_page_load(Frames& frames, const std::function<void()>& stop_player_publications) {
  if (stop_player_publications) stop_player_publications();
  for (auto& [id, entry] : frames.take_open_sources()) entry.close();
  {
    std::lock_guard lock(frames.target_names_mutex);
    frames.target_names.clear();
  }
  std::map<uint32_t, OwnedPublication> publications;
  {
    std::lock_guard lock(frames.publications_mutex);
    // Swapping empties the hub's table in one step, so the stops below can take their time without
    // holding up other users of the lock.
    publications.swap(frames.publications);
  }
  for (auto& [id, publication] : publications) {
    publication->stop();
    publication.reset();
  }
}

}  // namespace tavrin::shell::frames
