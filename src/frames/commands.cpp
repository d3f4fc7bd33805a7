#include "frames/commands.h"

#include "frames/self_test.h"
#include "frames/sources.h"
#include "player/publish.h"
#include "self_test/request.h"

namespace tavrin::shell::frames {

namespace {

using webview::Invoke;

std::shared_ptr<PlayerHooks> hooksOf(webview::App* app) {
  auto hooks = app ? app->state<PlayerHooks>() : nullptr;
  return hooks ? hooks : std::make_shared<PlayerHooks>(player_hooks());
}

}  // namespace

PlayerHooks player_hooks() {
  PlayerHooks hooks;
  hooks.route = [](webview::App& app, uint32_t slot, player::media::SourceKind kind) {
    return player::media::route(app, slot, kind);
  };
  hooks.stop_every = [](webview::App& app) { player::publish::stop_every(app); };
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
  clear_for_page_load(*frames, [&] {
    if (hooks->stop_every) hooks->stop_every(app);
  });
}

namespace command {

void frames_kinds(Invoke& call) {
  auto frames = call.state<Frames>("frames");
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
  OpenRequest request{call.arg<std::string>("kind"), call.arg<std::string>("id"), call.arg<uint32_t>("width"),
                      call.arg<uint32_t>("height"), call.arg<uint32_t>("framesPerSecond"),
                      call.arg<std::optional<std::string>>("sharedBuffer")};
  RouteFor route;
  if (auto slot = call.arg<std::optional<webview::Json>>("player"); slot && !slot->is_null()) {
    route = [&call, slot = std::move(*slot)]() -> Result<std::optional<PlayerRoute>> {
      player::media::PlayerSlot player;
      try {
        player = player::media::read_player_slot(slot, "/player", call.repeatedKeys);
      } catch (const webview::ConversionError& e) {
        return Error{webview::invalidArgsMessage(call.command, "player", e.what())};
      }
      return checked_route(player.slot, [&] {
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
  frames->close(call.arg<uint32_t>("connection"));
  call.reply.ok();
}

void frames_ack(Invoke& call) {
  auto frames = call.state<Frames>("frames");
  auto delivery = frames->frames_ack(call.arg<uint32_t>("connection"));
  if (!delivery) return void(call.reply.error(delivery.error()));
  call.reply.okOrdered(json_of(*delivery));
}

void frames_self_test(Invoke& call) {
  // Asked before the state: outside a self-test the command refuses whatever is managed.
  if (!self_test::request()) return void(call.reply.error(kSelfTestNotRequested));
  auto frames = call.state<Frames>("frames");
  auto registered = frames::frames_self_test(frames->registry, true);
  if (!registered) return void(call.reply.error(registered.error()));
  call.reply.ok();
}

}  // namespace command

}  // namespace tavrin::shell::frames
