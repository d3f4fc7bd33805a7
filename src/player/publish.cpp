/*
 * Attaches publish sinks to the running player and keeps, for each target number, what is needed
 * to attach them again. A start builds a closure, runs it against the current player and records
 * it only when the player accepts. `reattach_every` replays the recorded closures on a new player,
 * and `resize_every` swaps the texture target of those that share one. Stops and resizes each hold
 * `resizing()` from beginning to end, so one never works on the other's half-done state. Player
 * calls happen on copies taken from the map, with its lock already released.
 */
#include "player/publish.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "player/framework.h"
#include "player/native.h"
#include "player/player.h"

namespace tavrin::shell::player::publish {

namespace {

// The index is the number sent to the player and the key of the map, so a reordering would
// redirect publications to other targets.
constexpr const char* kTargetNames[] = {"spout", "syphon", "ndi"};

using Reattach = std::shared_ptr<const std::function<Status(const Native&)>>;

struct Attachment {
  // Also the attachment's identity: each start makes a new closure, and `forget` compares the
  // pointers.
  Reattach reattach;
  // Null for a publication by copies, which is why `resize_every` passes over it.
  std::shared_ptr<ViewShare> view;
  uint32_t connection = 0;
};

// Locks, outermost first: `resizing` (a whole stop or resize), a share's `held_mutex`, `attachedMutex`
// (only to read or change the map, never across a player call), then each mailbox's own.
std::mutex& resizing() {
  static std::mutex mutex;
  return mutex;
}

std::mutex attachedMutex;
std::map<int32_t, Attachment>& attached() {  // guarded by attachedMutex
  static std::map<int32_t, Attachment> map;
  return map;
}

// Counts the resize requests; a waiting task acts only while its own number is still the latest.
std::atomic<uint64_t> generation{0};

// A null state and a player that is not running both come out as null, and the error text of
// `running()` is dropped. The reference keeps the player object alive while the caller works with
// it.
std::shared_ptr<Native> runningOf(PlayerState* state) {
  if (state == nullptr) return nullptr;
  auto native = state->running();
  if (!native) return nullptr;
  return std::move(*native);
}

// Puts the target's attachment in; the one it replaces is released after the lock.
void record(int32_t target, Attachment attachment) {
  // Declared ahead of the guard because locals are destroyed in reverse order: the mutex is
  // unlocked first, then the old attachment goes.
  Attachment replaced;
  std::lock_guard lock(attachedMutex);
  // The first start for a target creates an empty slot here, and `replaced` then ends up empty
  // too.
  auto& slot = attached()[target];
  replaced = std::exchange(slot, std::move(attachment));
}

// Removes the target's attachment only while it is still the one the caller worked on: a start that
// replaced it meanwhile keeps its own.
void forget(int32_t target, const Reattach& reattach) {
  // Outlives the guard below, as in `record`.
  Attachment removed;
  std::lock_guard lock(attachedMutex);
  auto found = attached().find(target);
  if (found == attached().end() || found->second.reattach != reattach) return;
  removed = std::move(found->second);
  attached().erase(found);
}

}  // namespace

std::optional<int32_t> target_number(std::string_view name) {
  // The bound is the length of `kTargetNames`; the two have to change together.
  for (int32_t i = 0; i < 3; i++) {
    if (name == kTargetNames[i]) return i;
  }
  return std::nullopt;
}

ViewShare::ViewShare(TargetFor target_for, Send send, Held held, uint32_t frames_per_second, uint32_t max_side)
    : target_for(std::move(target_for)),
      send(std::move(send)),
      held(std::move(held)),
      frames_per_second(frames_per_second),
      max_side(max_side) {}

std::unique_ptr<ViewShare> ViewShare::start(TargetFor target_for, uint32_t width, uint32_t height, Send send,
                                            uint32_t frames_per_second, uint32_t max_side) {
  // Asked before anything is built, and before `target_for` is moved into the share.
  auto target = (*target_for)(width, height);
  if (!target) return nullptr;
  // Plain `new`, since `make_unique` cannot reach the private constructor.
  return std::unique_ptr<ViewShare>(new ViewShare(std::move(target_for), std::move(send),
                                                  Held{width, height, std::move(target)}, frames_per_second,
                                                  max_side));
}

Status attach(const Native& player, int32_t target, Send send, uint32_t frames_per_second, uint32_t max_side) {
  auto relay = Relay::start(std::move(send));
  if (!relay) return Error{std::move(relay).take_error()};
  // The sink carries a raw pointer while `relay` still owns the object. On a refusal the early
  // return deletes it, so the player must not call `on_release` for a sink it did not accept.
  TavrinPlayerPublishSink sink = copy_sink(relay->get(), target, frames_per_second, max_side);
  auto attached = player.publish_attach(static_cast<uint32_t>(target), sink);
  if (!attached) return attached;
  // The player's from here on: it calls on_release once.
  relay->release();
  return done();
}

Status attach_held(ViewShare& share, const Native& player, int32_t target,
                   const std::shared_ptr<frames::SharedTarget>& shared) {
  // The publication goes on by copies with the same send function. The limits are the ones asked
  // for and are clamped anew: a share that asked for 60 frames a second gets 30 here.
  if (!shared) return attach(player, target, share.send, share.frames_per_second, share.max_side);
  const frames::SharedTexture texture = shared->texture();
  auto relay = Relay::start(share.send);
  if (!relay) return Error{std::move(relay).take_error()};
  // Owned by no smart pointer from here on: exactly one `on_shared_release` must follow, either
  // below on a refusal or from the player through the sink.
  auto* hybrid = new Hybrid{shared, std::move(*relay)};
  TavrinPlayerPublishSink sink = shared_sink(hybrid, texture, share.frames_per_second, share.max_side);
  auto attached = player.publish_attach(static_cast<uint32_t>(target), sink);
  if (!attached) on_shared_release(hybrid);
  return attached;
}

Status start_running(PlayerState* state, std::string_view target, uint32_t connection, Send send,
                     uint32_t frames_per_second, uint32_t max_side) {
  auto number = target_number(target);
  if (!number) return Error{kPublishesNo + std::string(target)};
  auto player = runningOf(state);
  if (!player) return Error{kNotRunning};
  const int32_t n = *number;
  // The player is a parameter and not a capture, so the closure holds no stopped player and can
  // serve the next one.
  auto reattach = std::make_shared<const std::function<Status(const Native&)>>(
      [send = std::move(send), n, frames_per_second, max_side](const Native& native) {
        return attach(native, n, send, frames_per_second, max_side);
      });
  // On a failure nothing is recorded, and an earlier entry for this target stays as it was.
  if (auto attached = (*reattach)(*player); !attached) return attached;
  record(n, Attachment{std::move(reattach), nullptr, connection});
  return done();
}

Status start_shared_running(PlayerState* state, std::string_view target, uint32_t connection,
                            std::unique_ptr<ViewShare> share) {
  auto number = target_number(target);
  if (!number) return Error{kPublishesNo + std::string(target)};
  auto player = runningOf(state);
  if (!player) return Error{kNotRunning};
  const int32_t n = *number;
  // The closure and the map entry both hold the share, so a resize through the entry is seen by
  // the next re-attach.
  std::shared_ptr<ViewShare> shared(std::move(share));
  auto reattach = std::make_shared<const std::function<Status(const Native&)>>(
      [shared, n](const Native& native) {
        // Held across the attach, so that a resize cannot swap the target between reading and
        // attaching it.
        std::lock_guard held(shared->held_mutex);
        // Reads the target at call time: after a resize and a player restart, the new player gets
        // the resized texture, or a copy sink if none was offered.
        return attach_held(*shared, native, n, shared->held.target);
      });
  if (auto attached = (*reattach)(*player); !attached) return attached;
  record(n, Attachment{std::move(reattach), std::move(shared), connection});
  return done();
}

std::optional<std::optional<std::pair<uint32_t, uint32_t>>> running_adapter(PlayerState* state) {
  auto player = runningOf(state);
  if (!player) return std::nullopt;
  return player->gpu_adapter();
}

void stop_connection(PlayerState* state, uint32_t connection) {
  std::lock_guard whole(resizing());
  std::vector<int32_t> targets;
  std::vector<Attachment> removed;  // released after the map's lock
  {
    // The entries leave the map before the player is asked to detach, so a `reattach_every` that
    // reads the map afterwards cannot bring them back. One connection may own several: with
    // targets 0 and 2, both are removed here and detached below.
    std::lock_guard lock(attachedMutex);
    for (auto it = attached().begin(); it != attached().end();) {
      if (it->second.connection != connection) {
        ++it;
        continue;
      }
      targets.push_back(it->first);
      removed.push_back(std::move(it->second));
      it = attached().erase(it);
    }
  }
  // A stopped player holds no sinks: forgetting is all there is to do.
  auto player = runningOf(state);
  if (!player) return;
  for (int32_t target : targets) {
    // A refusal is only logged, so the remaining targets still get their turn.
    if (auto detached = player->publish_detach(static_cast<uint32_t>(target)); !detached) {
      std::fprintf(stderr, "%s%s\n", kDidNotStop, detached.error().c_str());
    }
  }
}

void stop_every(PlayerState* state) {
  std::vector<uint32_t> connections;
  {
    std::lock_guard lock(attachedMutex);
    // Collected first because `stop_connection` takes this same non-recursive mutex. A connection
    // with two targets is listed twice; its second stop finds no entries and detaches nothing.
    for (const auto& [target, attachment] : attached()) connections.push_back(attachment.connection);
  }
  for (uint32_t connection : connections) stop_connection(state, connection);
}

void reattach_every(PlayerState* state) {
  auto player = runningOf(state);
  if (!player) return;
  std::vector<std::pair<int32_t, Reattach>> collected;
  {
    std::lock_guard lock(attachedMutex);
    // The copied pointer keeps the closure alive even if a stop erases its entry before the loop
    // below reaches it.
    for (const auto& [target, attachment] : attached()) collected.emplace_back(target, attachment.reattach);
  }
  for (const auto& [target, reattach] : collected) {
    auto attached = (*reattach)(*player);
    if (attached) continue;
    forget(target, reattach);
    std::fprintf(stderr, "%s%s\n", kDidNotResume, attached.error().c_str());
  }
}

void resize_when_settled(Framework& app) {
  // With three quick changes numbered 5, 6 and 7, the tasks holding 5 and 6 wake, find 7 and
  // return; only the last one resizes.
  const uint64_t kept = generation.fetch_add(1) + 1;
  // The captured reference keeps the application alive through the sleep.
  app.spawn_blocking([app = app.shared_from_this(), kept] {
    std::this_thread::sleep_for(kSettle);
    if (generation.load() != kept) return;
    resize_every(app->state().get());
  });
}

void resize_every(PlayerState* state) {
  std::lock_guard whole(resizing());
  auto player = runningOf(state);
  if (!player) return;
  struct Shared {
    int32_t target;
    std::shared_ptr<ViewShare> view;
    Reattach reattach;
  };
  std::vector<Shared> collected;
  {
    std::lock_guard lock(attachedMutex);
    for (const auto& [target, attachment] : attached()) {
      if (attachment.view) collected.push_back({target, attachment.view, attachment.reattach});
    }
  }
  if (collected.empty()) return;
  const auto [width, height] = state->view_size(kViewBound);
  for (const auto& [target, view, reattach] : collected) {
    Status outcome = done();
    {
      std::lock_guard held(view->held_mutex);
      // The size is stored even when no texture was offered, so a share that fell back to copies
      // asks for one again only after the size changes.
      if (view->held.width == width && view->held.height == height) continue;
      outcome = player->publish_detach(static_cast<uint32_t>(target));
      if (outcome) {
        // May be null, in which case `attach_held` continues with a copy sink.
        auto next = (*view->target_for)(width, height);
        outcome = attach_held(*view, *player, target, next);
        view->held.target = std::move(next);
        view->held.width = width;
        view->held.height = height;
      }
    }
    if (outcome) continue;
    // Reached when the detach or the new attach failed. The answer of the detach that follows is
    // ignored, because `outcome` already holds the error to report.
    forget(target, reattach);
    (void)player->publish_detach(static_cast<uint32_t>(target));
    std::fprintf(stderr, "%s%s\n", kDidNotResize, outcome.error().c_str());
  }
}

std::map<int32_t, uint32_t> attached_connections() {
  std::map<int32_t, uint32_t> out;
  std::lock_guard lock(attachedMutex);
  for (const auto& [target, attachment] : attached()) out[target] = attachment.connection;
  return out;
}

// A null state is passed on as it is and ends as "the player is not running"; an unknown target
// name is still reported first.
Status start_running(webview::App& app, std::string_view target, uint32_t connection, Send send,
                     uint32_t frames_per_second, uint32_t max_side) {
  return start_running(app.state<PlayerState>().get(), target, connection, std::move(send), frames_per_second,
                       max_side);
}

Status start_shared_running(webview::App& app, std::string_view target, uint32_t connection,
                            std::unique_ptr<ViewShare> share) {
  return start_shared_running(app.state<PlayerState>().get(), target, connection, std::move(share));
}

std::optional<std::optional<std::pair<uint32_t, uint32_t>>> running_adapter(webview::App& app) {
  return running_adapter(app.state<PlayerState>().get());
}

void stop_connection(webview::App& app, uint32_t connection) {
  stop_connection(app.state<PlayerState>().get(), connection);
}

void stop_every(webview::App& app) { stop_every(app.state<PlayerState>().get()); }

// Goes through the framework because the wait needs its blocking task; the player state is looked
// up only after the wait.
void resize_when_settled(webview::App& app) { resize_when_settled(*Framework::of(app)); }

}  // namespace tavrin::shell::player::publish
