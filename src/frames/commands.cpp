/*
 * Connects the web UI's frame commands to the hub and to the player. A command reads its
 * arguments, calls the hub function or player hook that does the work, and turns the result into a
 * reply or an error text. The hub's state is the managed Frames object, while the player is
 * reached through PlayerHooks, so the commands name no player function that acts on the running
 * player. Where both sides take part, the player's share is passed to the hub as a callable.
 */
#include "frames/commands.h"

#include "frames/self_test.h"
#include "frames/shared_target.h"
#include "ipc_body.h"
#include "player/player.h"
#include "frames/sources.h"
#include "player/publish.h"
#include "self_test/request.h"

namespace tavrin::shell::frames {

namespace {

using webview::Invoke;

// Falls back to the default hooks when there is no app or none are managed, so the result is never
// null. The fallback does not stand in for the app: callers still test that pointer before they
// use a hook.
std::shared_ptr<PlayerHooks> hooksOf(webview::App* app) {
  auto hooks = app ? app->state<PlayerHooks>() : nullptr;
  return hooks ? hooks : std::make_shared<PlayerHooks>(player_hooks());
}

// A texture the publication offered, as the player host's view share asks for it.
class OfferedTexture : public SharedTarget {
 public:
  explicit OfferedTexture(SharedTexture texture) : texture_(texture) {}
  SharedTexture texture() override { return texture_; }
  void copied(uint64_t) override {}

 private:
  SharedTexture texture_;
};

// The callables hold the app by reference and must not outlive it, while the target's name is
// copied into those that need it.
PlayerPublishing publishingOf(webview::App& app, const std::string& target) {
  PlayerPublishing out;
  out.running_adapter = [&app] { return player::publish::running_adapter(app); };
  out.view_size = [&app] {
    auto state = app.state<player::PlayerState>();
    // Without a managed player state the size is 1 by 1, so neither side is ever reported as zero
    // on that path.
    return state ? state->view_size(player::publish::kViewBound) : std::pair<uint32_t, uint32_t>{1, 1};
  };
  out.start_shared = [&app, target](uint32_t connection, PlayerPublishing::SizeCallback size, uint32_t width,
                                    uint32_t height, PlayerPublishing::SharedSend deliver, uint32_t frames_per_second,
                                    uint32_t max_side) -> std::optional<Status> {
    // Adapts the publication's size callback to what the view share asks for: a refused size
    // becomes a null target, an accepted one a fresh OfferedTexture around the returned texture.
    auto target_for = std::make_shared<const std::function<std::shared_ptr<SharedTarget>(uint32_t, uint32_t)>>(
        [size = std::move(size)](uint32_t w, uint32_t h) -> std::shared_ptr<SharedTarget> {
          auto texture = size(w, h);
          if (!texture) return nullptr;
          return std::make_shared<OfferedTexture>(*texture);
        });
    auto share = player::publish::ViewShare::start(std::move(target_for), width, height, std::move(deliver),
                                                   frames_per_second, max_side);
    // Nothing means that the share itself did not start. Once it has, success or failure comes
    // back as the Status of start_shared_running.
    if (!share) return std::nullopt;
    return player::publish::start_shared_running(app, target, connection, std::move(share));
  };
  out.start_copy = [&app, target](uint32_t connection, PlayerPublishing::SharedSend deliver,
                                  uint32_t frames_per_second, uint32_t max_side) {
    return player::publish::start_running(app, target, connection, std::move(deliver), frames_per_second, max_side);
  };
  return out;
}

// Given to read_player_push as its test of the kind, so that the hub's parser needs no knowledge
// of the player's kinds.
bool isPlayerKind(std::string_view text) { return player::media::SourceKind::parse(text).has_value(); }

}  // namespace

PlayerHooks player_hooks() {
  PlayerHooks hooks;
  hooks.route = [](webview::App& app, uint32_t slot, player::media::SourceKind kind) {
    return player::media::route(app, slot, kind);
  };
  hooks.stop_every = [](webview::App& app) { player::publish::stop_every(app); };
  hooks.deliver = [](webview::App& app, uint32_t slot, player::media::SourceKind kind, const Frame& frame) {
    return player::media::deliver_running(app, slot, kind, frame);
  };
  hooks.stop_slot = [](webview::App& app, uint32_t slot, player::media::SourceKind kind) {
    player::media::stop_running(app, slot, kind);
  };
  hooks.publishing = publishingOf;
  hooks.stop_connection = [](webview::App& app, uint32_t connection) {
    player::publish::stop_connection(app, connection);
  };
  return hooks;
}

webview::Builder register_(webview::Builder builder) {
  builder.manage(std::make_shared<Frames>());
  builder.manage(std::make_shared<PlayerHooks>(player_hooks()));
  return builder;
}

void on_page_load(webview::App& app) {
  auto frames = app.state<Frames>();
  if (!frames) return;
  auto hooks = hooksOf(&app);
  // The player's stop goes in as a callable, which leaves clear_for_page_load to place it among
  // its own steps.
  clear_for_page_load(*frames, [&] {
    if (hooks->stop_every) hooks->stop_every(app);
  });
}

namespace command {

void frames_kinds(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  // The frames:: prefix is needed: inside this namespace the bare name would find the command
  // itself. The local variable called frames does not get in the way, because a name before :: is
  // looked up only among namespaces and types.
  call.reply.okOrdered(json_of(frames::frames_kinds(*frames)));
}

void frames_sources(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  auto listed = frames::frames_sources(*frames, call.arg<std::string>("kind"));
  if (!listed) return void(call.reply.error(listed.error()));
  call.reply.okOrdered(json_of(*listed));
}

void frames_open(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  // Filled by position, so the arguments must keep the order of the fields. Width, height and
  // frame rate share one type, and swapping them would still compile.
  OpenRequest request{call.arg<std::string>("kind"), call.arg<std::string>("id"), call.arg<uint32_t>("width"),
                      call.arg<uint32_t>("height"), call.arg<uint32_t>("framesPerSecond"),
                      call.arg<std::optional<std::string>>("sharedBuffer")};
  RouteFor route;
  // A missing "player" and an explicit null mean the same: route stays empty and the source is
  // opened without one.
  if (auto slot = call.arg<std::optional<webview::Json>>("player"); slot && !slot->is_null()) {
    // Nothing is read from the slot yet; that happens when the hub calls the route. The closure
    // refers to the call itself, so it must not be kept beyond this command.
    route = [&call, slot = std::move(*slot)]() -> Result<std::optional<PlayerRoute>> {
      player::media::PlayerSlot player;
      // A malformed slot becomes an ordinary error result, worded like any other bad argument,
      // instead of an exception passing through the hub.
      try {
        player = player::media::read_player_slot(slot, "/player", call.repeatedKeys);
      } catch (const webview::ConversionError& e) {
        return Error{webview::invalidArgsMessage(call.command, "player", e.what())};
      }
      return checked_route(player.slot, [&] {
        // Without an app there is no player to ask, and the route is an empty PlayerRoute rather
        // than an error.
        if (!call.app) return PlayerRoute{};
        return hooksOf(call.app)->route(*call.app, player.slot, player.kind);
      });
    };
  }
  auto channel = call.channel("channel");
  auto ended = call.channel("ended");
  auto opened = frames::frames_open(*frames, request, route, channel_send(std::move(channel)),
                                    notify_once([ended](const webview::Json& value) mutable { ended.send(value); }));
  if (!opened) return void(call.reply.error(opened.error()));
  call.reply.okOrdered(json_of(*opened));
}

void frames_close(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  // No result is looked at, so the reply does not tell whether the connection was open.
  frames->close(call.arg<uint32_t>("connection"));
  call.reply.ok();
}

void frames_ack(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  auto delivery = frames->frames_ack(call.arg<uint32_t>("connection"));
  if (!delivery) return void(call.reply.error(delivery.error()));
  call.reply.okOrdered(json_of(*delivery));
}

void frames_publish_start(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  PublishStart request{call.arg<std::string>("target"),
                       call.arg<std::string>("name"),
                       call.arg<uint32_t>("width"),
                       call.arg<uint32_t>("height"),
                       call.arg<uint32_t>("framesPerSecond"),
                       call.arg<std::optional<uint64_t>>("audioTap"),
                       call.arg<std::optional<uint32_t>>("sampleRate")};
  auto id = frames::publish_start(*frames, request);
  if (!id) return void(call.reply.error(id.error()));
  call.reply.ok(webview::Json(*id));
}

void frames_publish(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  // The frame comes as the raw body, not as named arguments. The bytes are all that publish_frame
  // receives besides the hub, so whatever tells it the publication must travel in them.
  auto bytes = ipc_body::bytes(call.body);
  if (!bytes) return void(call.reply.error(kPublishedFrameRefusal));
  auto state = frames::publish_frame(*frames, *bytes);
  if (!state) return void(call.reply.error(state.error()));
  call.reply.okOrdered(json_of(*state));
}

void frames_publish_state(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  auto state = frames::publish_state(*frames, call.arg<uint32_t>("connection"));
  // Having no state to report is not an error: the reply is an ok without a value.
  if (!state) return void(call.reply.ok());
  call.reply.okOrdered(json_of(*state));
}

void frames_publish_stop(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  const uint32_t connection = call.arg<uint32_t>("connection");
  auto hooks = hooksOf(call.app);
  // The player's stop is passed in rather than called here, so publish_stop decides whether and
  // when it runs. It does nothing without an app or a hook.
  auto state = frames::publish_stop(*frames, connection, [&] {
    if (call.app && hooks->stop_connection) hooks->stop_connection(*call.app, connection);
  });
  if (!state) return void(call.reply.ok());
  call.reply.okOrdered(json_of(*state));
}

void frames_player_push(Invoke& call) {
  auto bytes = ipc_body::bytes(call.body);
  if (!bytes) return void(call.reply.error(kPlayerFrameRefusal));
  auto push = read_player_push(*bytes, call.headers, isPlayerKind);
  if (!push) return void(call.reply.error(push.error()));
  // Dereferenced without a test because read_player_push was given isPlayerKind, which accepts
  // just the texts that this same parse accepts.
  const auto kind = *player::media::SourceKind::parse(push->kind);
  auto hooks = hooksOf(call.app);
  // A missing app, a missing hook and a player that did not take the frame all give false. The web
  // UI gets that as a normal answer, not as an error.
  const bool taken = call.app && hooks->deliver && hooks->deliver(*call.app, push->slot, kind, push->frame);
  call.reply.ok(webview::Json(taken));
}

void frames_player_stop(Invoke& call) {
  auto kind = player::media::SourceKind::parse(call.arg<std::string>("kind"));
  if (!kind) return void(call.reply.error(kPlayerDrawsKinds));
  // Called only for its check of the slot number, hence the empty route. This holds the slot to
  // the same rule as in frames_open. The kind was tested earlier, so its error wins when both are
  // wrong.
  auto slot = checked_route(call.arg<uint32_t>("slot"), [] { return PlayerRoute{}; });
  if (!slot) return void(call.reply.error(slot.error()));
  auto hooks = hooksOf(call.app);
  if (call.app && hooks->stop_slot) hooks->stop_slot(*call.app, call.arg<uint32_t>("slot"), *kind);
  call.reply.ok();
}

void frames_player_publish(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  const auto target = call.arg<std::string>("target");
  auto hooks = hooksOf(call.app);
  PlayerPublishing player;
  if (call.app && hooks->publishing) player = hooks->publishing(*call.app, target);
  if (!player.start_copy) {
    player.start_copy = [](uint32_t, PlayerPublishing::SharedSend, uint32_t, uint32_t) -> Status {
      return Error{"the player is not running"};
    };
  }
  // Takes the shared pointer itself, where the other hub calls here get a reference to the object.
  auto id = frames::player_publish(frames, target, call.arg<uint32_t>("framesPerSecond"),
                                   call.arg<uint32_t>("maxSide"), player);
  if (!id) return void(call.reply.error(id.error()));
  call.reply.ok(webview::Json(*id));
}

void frames_player_unpublish(Invoke& call) {
  const uint32_t connection = call.arg<uint32_t>("connection");
  auto hooks = hooksOf(call.app);
  // Only the player is told; the hub's state is not touched here. Without an app the command still
  // replies ok.
  if (call.app && hooks->stop_connection) hooks->stop_connection(*call.app, connection);
  call.reply.ok();
}

void frames_self_test(Invoke& call) {
  // Asked before the state: outside a self-test the command refuses whatever is managed.
  if (!self_test::request()) return void(call.reply.error(kSelfTestNotRequested));
  auto frames = call.state<Frames>("frames");
  // Works on the hub's registry alone, and a refusal goes back with its own text.
  auto registered = frames::frames_self_test(frames->registry, true);
  if (!registered) return void(call.reply.error(registered.error()));
  call.reply.ok();
}

}  // namespace command

}  // namespace tavrin::shell::frames
