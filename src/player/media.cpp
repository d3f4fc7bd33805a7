/*
 * Feeds video from live sources into the running player and counts, per source kind, what arrived
 * as pixels and what as shared textures. A route bundles the callbacks for one slot: deliver for
 * pixel frames, stop for the end of the source and, for kinds that offer it, a shared-texture
 * path. Each callback looks up the running player anew, so a route can outlive one player and
 * serve the next. player_paths reports the counters together with the player's publish report.
 */
#include "player/media.h"

#include <cstdio>
#include <cstring>

#include "player/native.h"
#include "player/player.h"
#include "player/record.h"
#include "webview/Args.h"

namespace tavrin::shell::player {

namespace media {

namespace {

using webview::ConversionError;
using webview::Json;

// The position is the kind's numeric value: parse casts the index to it, name looks it up, and the
// counters use the same index. Order and length must stay in step with SourceKind.
constexpr const char* kNames[kKinds] = {"camera", "screen", "ndi", "spout", "syphon"};
constexpr const char* kDidNotStop = "the player's live source did not stop: ";

// Accepts "ndi" as well as {"ndi": null}; an object with more keys or a non-null value is
// rejected.
SourceKind readKind(const Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // The object form names the kind as its only key, with no value.
    name = value.begin().key();
  } else {
    throw ConversionError("field `kind`: expected a kind name, got " + webview::args::describe(value));
  }
  auto kind = SourceKind::parse(name);
  if (!kind) {
    throw ConversionError("field `kind`: unknown variant `" + name +
                          "`, expected one of `camera`, `screen`, `ndi`, `spout`, `syphon`");
  }
  return *kind;
}

// Folds a missing state and a player that is not running into null, so callers need one check. The
// returned pointer keeps the player alive for the caller's use.
std::shared_ptr<Native> runningOf(PlayerState* state) {
  if (state == nullptr) return nullptr;
  auto native = state->running();
  if (!native) return nullptr;
  return std::move(*native);
}

}  // namespace

std::optional<SourceKind> SourceKind::parse(std::string_view text) {
  for (uint32_t i = 0; i < kKinds; i++) {
    if (text == kNames[i]) return SourceKind(static_cast<Value>(i));
  }
  return std::nullopt;
}

const char* SourceKind::name() const { return kNames[value_]; }

PlayerSlot read_player_slot(const Json& value, std::string_view pointer, const webview::RepeatedKeys& repeated) {
  static constexpr record::Field kFields[] = {{"kind", true}, {"slot", true}};
  if (!value.is_object() && !value.is_array()) {
    throw ConversionError("expected struct PlayerSlot, got " + webview::args::describe(value));
  }
  auto fields = record::read(value, kFields, 2, pointer, repeated);
  return PlayerSlot{readKind(*fields[0]), record::u32(*fields[1], "slot")};
}

// One table for the whole process, so the numbers carry on when a player is replaced.
std::array<Counts, kKinds>& counts() {
  static std::array<Counts, kKinds> table;
  return table;
}

TavrinPlayerSharedTexture shared_record(const frames::SharedTexture& texture) {
  TavrinPlayerSharedTexture record;
  // Cleared first so that fields not set below reach the player as zero.
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.kind = texture.kind;
  record.handle = texture.handle;
  record.width = texture.width;
  record.height = texture.height;
  record.reserved0 = texture.further;
  record.syncKind = texture.sync_kind;
  return record;
}

bool deliver_running(PlayerState* state, uint32_t slot, SourceKind kind, const frames::Frame& frame) {
  auto native = runningOf(state);
  if (!native) return false;
  RgbaFrame rgba{frame.pixels, frame.width, frame.height, frame.source_width, frame.source_height};
  if (!native->frame_in(kind.value(), slot, rgba)) return false;
  // Counted only after the player accepted the frame, so refused frames do not show in the report.
  // Relaxed order is enough because no other data depends on the counter.
  counts()[kind.value()].cpu.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool deliver_running(webview::App& app, uint32_t slot, SourceKind kind, const frames::Frame& frame) {
  return deliver_running(app.state<PlayerState>().get(), slot, kind, frame);
}

void stop_running(PlayerState* state, uint32_t slot, SourceKind kind) {
  auto native = runningOf(state);
  if (!native) return;
  if (auto stopped = native->source_stop(kind.value(), slot); !stopped) {
    std::fprintf(stderr, "%s%s\n", kDidNotStop, stopped.error().c_str());
  }
}

void stop_running(webview::App& app, uint32_t slot, SourceKind kind) {
  stop_running(app.state<PlayerState>().get(), slot, kind);
}

frames::PlayerRoute route(const std::weak_ptr<PlayerState>& state, uint32_t slot, SourceKind kind) {
  frames::PlayerRoute out;
  out.deliver = [state, slot, kind](const frames::Frame& frame) {
    // The temporary from lock() lives until the whole call has returned, so the raw pointer stays
    // valid. Once the state is gone it is null and the frame counts as not delivered.
    return deliver_running(state.lock().get(), slot, kind, frame);
  };
  out.stop = [state, slot, kind] { stop_running(state.lock().get(), slot, kind); };
  // Without the shared part the route offers pixel frames only.
  if (!kind.offers_shared()) return out;
  frames::PlayerRoute::Shared shared;
  shared.texture = [state, slot, kind](const frames::SharedTexture& texture) {
    // The state may be released after this line; the player itself is held by native for the rest
    // of the call.
    auto native = runningOf(state.lock().get());
    if (!native) return false;
    if (!native->texture_in(kind.value(), slot, shared_record(texture))) return false;
    counts()[kind.value()].gpu.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  // Asked once per route: the question goes to the player.
  if (auto native = runningOf(state.lock().get())) shared.adapter = native->gpu_adapter();
  out.shared = std::move(shared);
  return out;
}

frames::PlayerRoute route(webview::App& app, uint32_t slot, SourceKind kind) {
  return route(std::weak_ptr<PlayerState>(app.state<PlayerState>()), slot, kind);
}

// Lists every kind, even at zero, in the order of kNames, followed by publish. The report is an
// empty string when no player runs or the player gives none. Counters are read one by one while
// frames may arrive, so they are not a single snapshot.
webview::OrderedJson player_paths(PlayerState* state) {
  std::string report;
  if (auto native = runningOf(state)) {
    if (auto text = native->publish_report()) report = std::move(*text);
  }
  webview::OrderedJson out = webview::OrderedJson::object();
  for (uint32_t i = 0; i < kKinds; i++) {
    webview::OrderedJson paths = webview::OrderedJson::object();
    paths["cpu"] = counts()[i].cpu.load(std::memory_order_relaxed);
    paths["gpu"] = counts()[i].gpu.load(std::memory_order_relaxed);
    out[kNames[i]] = std::move(paths);
  }
  out["publish"] = std::move(report);
  return out;
}

}  // namespace media

void frames_player_paths(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  call.reply.okOrdered(media::player_paths(state.get()));
}

}  // namespace tavrin::shell::player
