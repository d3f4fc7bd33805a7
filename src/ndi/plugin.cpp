/*
 * Makes one `Ndi` state when the plug-in is set up and shares it between the audio bridge, the
 * process's frame registry and the application, so that sound, pictures and commands work on the
 * same receivers. The commands fetch that state, call it and turn the result into JSON or an error
 * reply.
 */
#include "ndi/plugin.h"

#include <cstdlib>
#include <cstring>

#include "audio_bridge/bridge.h"
#include "frames/registry.h"
#include "ndi/kinds.h"
#include "network/network.h"
#include "player/player.h"
#include "self_test/request.h"

namespace tavrin::shell::ndi {

namespace {

constexpr std::string_view kStateField = "ndi";

}  // namespace

webview::Builder register_(webview::Builder builder) {
  builder.plugin(webview::Plugin{
      "ndi-receive",
      [](webview::App& app, const webview::Json&) {
        // The application outlives its plug-ins' state, so the gate may hold on to it.
        webview::App* owner = &app;
        Gate gate = [owner] { return network::require_on(*owner, network::NetworkFeature::Ndi); };
        // Without the player's previews the state receives sound only; video_kind() then gives
        // null and the "ndi" kind is taken out of the registry below.
        bool audio_only = !player::owns_previews(app);
        auto ndi = std::make_shared<Ndi>(std::move(gate), runtime::system_loader(), audio_only);
        // The bridge has to be managed before this runs; without it no audio kind is registered.
        if (auto bridge = app.state<audio_bridge::AudioBridge>()) {
          bridge->register_kind("ndiAudio", std::make_shared<AudioKind>(ndi));
        }
        // The registry is the process's: a kind left by an earlier application would reach that
        // application's state, gone with it.
        if (auto video = video_kind(ndi)) {
          frames::Registry::process().add_source_kind("ndi", std::move(video));
        } else {
          frames::Registry::process().remove_source_kind("ndi");
        }
        app.manage(std::move(ndi));
      },
      nullptr});
  return builder;
}

void close_all(webview::App& app) {
  if (auto ndi = app.state<Ndi>()) ndi->close_all();
}

bool self_test_required() {
  const char* value = std::getenv("TAVRIN_DESKTOP_SELF_TEST_NDI");
  // Only the exact text counts: unset, empty or "Required" all give false.
  return value && std::strcmp(value, "required") == 0;
}

void ndi_status(webview::Invoke& call) { call.reply.okOrdered(to_json(call.state<Ndi>(kStateField)->status())); }

void ndi_sources(webview::Invoke& call) {
  auto listed = call.state<Ndi>(kStateField)->sources();
  if (!listed) return void(call.reply.error(listed.error()));
  webview::OrderedJson out = webview::OrderedJson::array();
  for (const auto& entry : listed.value()) out.push_back({{"id", entry.id}, {"label", entry.label}});
  call.reply.okOrdered(std::move(out));
}

void ndi_configure(webview::Invoke& call) {
  auto server = call.arg<std::optional<std::string>>("discoveryServer");
  auto groups = call.arg<std::vector<std::string>>("groups");
  if (auto refused = call.state<Ndi>(kStateField)->configure(server, groups)) return void(call.reply.error(*refused));
  call.reply.ok();
}

void ndi_self_test(webview::Invoke& call) {
  // The test can hold the calling thread for three seconds or so while it looks for sources, so it
  // runs only on request.
  if (!self_test::request()) return void(call.reply.error(kSelfTestNotRequested));
  call.reply.okOrdered(to_json(call.state<Ndi>(kStateField)->self_test(self_test_required())));
}

}  // namespace tavrin::shell::ndi
