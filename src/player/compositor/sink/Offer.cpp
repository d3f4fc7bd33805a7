/*
 * Fills the caller's sink record with the frame routes to offer. prepare_sink stops if there is no
 * usable context, gives up a forced route the capabilities cannot serve, then builds the list from
 * the capabilities less the failed routes. OfferState is passed by value but holds references, so
 * the changes reach the caller's fields.
 */
#include "player/compositor/sink/Offer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "player/compositor/sink/Queue.h"

namespace tavrin::shell::player::compositor::sink {

namespace {

bool failed(const std::vector<Route>& routes, Route route) {
  return std::find(routes.begin(), routes.end(), route) != routes.end();
}

}  // namespace

std::optional<std::string_view> forced_route() {
  // The view points into the process environment, so it holds only until the variable is changed.
  const char* value = std::getenv(kRouteVariable);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

Result<const TavrinPlayerFrameSink*> prepare_sink(const Context& context, OfferState state,
                                                  std::optional<std::string_view> forced) {
  if (!context) return Error{kNeverRealized};
  if (const auto* error = std::get_if<std::string>(&*context)) return Error{*error};
  const Caps& caps = state.caps;

  // A route forced through the environment that this GL cannot import is given up once, as unsupported.
  std::optional<Route> unsupported;
  if (forced == "dmabuf" && caps.modifiers.empty()) unsupported = Route::Dmabuf;
  if (forced == "opaque" && !caps.memory_fd) unsupported = Route::Opaque;
  // The failed list makes this happen once: later calls find the route there and leave the report
  // alone.
  if (unsupported && !failed(state.failed_routes, *unsupported)) {
    state.failed_routes.push_back(*unsupported);
    state.report.fallback_from = unsupported;
    state.report.fallback_reason = Reason::Unsupported;
    state.report.route.reset();
    state.announced = false;
  }

  std::vector<Route> routes;
  if (!caps.modifiers.empty() && !failed(state.failed_routes, Route::Dmabuf)) routes.push_back(Route::Dmabuf);
  if (caps.memory_fd && !failed(state.failed_routes, Route::Opaque)) routes.push_back(Route::Opaque);
  // Copy needs no capability and is not filtered by the failed list, so the list cannot be empty.
  // With modifiers, memory_fd and a failed Dmabuf it is Opaque, Copy.
  routes.push_back(Route::Copy);

  TavrinPlayerFrameSink& record = state.record;
  for (auto& slot : record.routes) slot = TAVRIN_PLAYER_ROUTE_COPY;
  // The cast relies on Route and TavrinPlayerFrameRoute sharing their numbers.
  for (size_t i = 0; i < routes.size(); ++i) record.routes[i] = static_cast<TavrinPlayerFrameRoute>(routes[i]);
  record.routeCount = static_cast<uint32_t>(routes.size());
  std::memset(record.formats, 0, sizeof record.formats);
  record.formats[0] = kAb24;
  record.formatCount = 1;
  std::memset(record.modifiers, 0, sizeof record.modifiers);
  // Of 70 modifiers, the first 64 are offered and modifierCount is 64.
  const size_t modifiers = std::min<size_t>(caps.modifiers.size(), 64);
  std::copy_n(caps.modifiers.begin(), modifiers, record.modifiers);
  record.modifierCount = static_cast<uint32_t>(modifiers);
  std::memset(record.deviceUuid, 0, sizeof record.deviceUuid);
  if (caps.device_uuid) std::memcpy(record.deviceUuid, caps.device_uuid->data(), sizeof record.deviceUuid);
  record.hostFlag = !caps.modifiers.empty() || (caps.memory_fd && caps.semaphore_fd) ? 1 : 0;
  // The callbacks get this number back as their user pointer and tag their events with it.
  record.user = reinterpret_cast<void*>(static_cast<uintptr_t>(generation()));
  return static_cast<const TavrinPlayerFrameSink*>(&record);
}

}  // namespace tavrin::shell::player::compositor::sink
