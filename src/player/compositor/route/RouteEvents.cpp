/*
 * Turns the text of a player event into a RouteEvent and maps route and reason names to their
 * enums. read_route_event parses the text, checks the kind and repeated keys, then copies the
 * fields out; one malformed field or skipped entry rejects the whole event. Names stay plain text
 * at this stage, so an unknown route still reads and fails only in route_named.
 */
#include "player/compositor/route/RouteEvents.h"

#include "webview/StrictJson.h"

namespace tavrin::shell::player::compositor {

namespace {

using webview::Json;

// A text or null; absent counts as null. False for any other type.
bool optionalText(const Json* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Whether one of the event's own records repeats a key: "/route" or "/skipped/2/reason".
bool repeatsOwnKey(const Json& value, const webview::RepeatedKeys& repeated) {
  if (repeated.empty()) return false;
  if (repeated.anyIn("")) return true;
  const Json* skipped = member(value, "skipped");
  if (skipped == nullptr || !skipped->is_array()) return false;
  for (size_t i = 0; i < skipped->size(); ++i) {
    if (repeated.anyIn("/skipped/" + std::to_string(i))) return true;
  }
  return false;
}

// An entry may be an object with both keys or an array of exactly two texts, route first: the pair
// "copy", "forced" reads the same as an object with those values. Extra keys in the object are
// ignored.
std::optional<Skip> readSkip(const Json& value) {
  const Json* route = nullptr;
  const Json* reason = nullptr;
  if (value.is_object()) {
    route = member(value, "route");
    reason = member(value, "reason");
  } else if (value.is_array() && value.size() == 2) {
    route = &value[0];
    reason = &value[1];
  } else {
    return std::nullopt;
  }
  if (route == nullptr || reason == nullptr || !route->is_string() || !reason->is_string()) return std::nullopt;
  return Skip{route->get<std::string>(), reason->get<std::string>()};
}

}  // namespace

std::optional<RouteEvent> read_route_event(std::string_view text) {
  auto parsed = webview::parseRememberingRepeatedKeys(text);
  if (!parsed) return std::nullopt;
  const Json& value = parsed->value;
  if (!value.is_object()) return std::nullopt;
  const Json* kind = member(value, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get<std::string>() != "frameRoute") return std::nullopt;
  if (repeatsOwnKey(value, parsed->repeatedKeys)) return std::nullopt;

  RouteEvent event;
  if (!optionalText(member(value, "route"), event.route)) return std::nullopt;
  if (!optionalText(member(value, "reason"), event.reason)) return std::nullopt;
  // A missing list leaves skipped empty, while a null one is not an array and rejects the event,
  // unlike a null route or reason.
  if (const Json* skipped = member(value, "skipped")) {
    if (!skipped->is_array()) return std::nullopt;
    for (const auto& entry : *skipped) {
      auto skip = readSkip(entry);
      if (!skip) return std::nullopt;
      event.skipped.push_back(std::move(*skip));
    }
  }
  return event;
}

std::optional<Route> route_named(std::string_view name) {
  for (size_t i = 0; i < kRouteNames.size(); ++i) {
    // The index is the enum value, so kRouteNames must keep the order of Route: "opaque" at index
    // 1 gives Route::Opaque.
    if (name == kRouteNames[i]) return static_cast<Route>(i);
  }
  return std::nullopt;
}

std::optional<Reason> reason_named(std::string_view name) {
  for (size_t i = 0; i < kReasonNames.size(); ++i) {
    if (name == kReasonNames[i]) return static_cast<Reason>(i);
  }
  return std::nullopt;
}

}  // namespace tavrin::shell::player::compositor
