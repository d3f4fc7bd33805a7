/*
 * Builds the shared NdiSend on top of the managed Ndi state, connects it to sound and publishing,
 * and leaves it in the application's state, where the close and self-test functions look it up.
 */
#include "ndi_send/plugin.h"

#include "audio_bridge/bridge.h"
#include "frames/registry.h"
#include "ndi/plugin.h"
#include "ndi_send/self_test.h"
#include "player/player.h"
#include "self_test/request.h"

namespace tavrin::shell::ndi_send {

webview::Builder register_(webview::Builder builder) {
  builder.plugin(webview::Plugin{
      "ndi-send",
      [](webview::App& app, const webview::Json&) {
        auto ndi = app.state<ndi::Ndi>();
        // Ndi must be managed before this setup runs; otherwise no NdiSend is made and close_all
        // finds nothing to close.
        if (!ndi) return;
        auto send = std::make_shared<NdiSend>(app.package().version, std::move(ndi));
        if (auto bridge = app.state<audio_bridge::AudioBridge>()) {
          // The subscription holds only a weak pointer, so it does not keep the sender state
          // alive; a batch that comes after its end is dropped.
          std::weak_ptr<NdiSend> weak = send;
          bridge->subscribe([weak](const audio_bridge::OutputBatch& batch) {
            if (auto alive = weak.lock()) alive->deliver(batch);
          });
        }
        frames::Registry::process().add_publish_target("ndi", std::make_shared<NdiTarget>(send));
        app.manage(std::move(send));
      },
      nullptr});
  return builder;
}

void close_all(webview::App& app) {
  if (auto send = app.state<NdiSend>()) send->close_all();
}

void ndi_send_self_test(webview::Invoke& call) {
  if (!self_test::request()) return void(call.reply.error(ndi::kSelfTestNotRequested));
  bool video = call.app && player::owns_previews(*call.app);
  auto report = run_self_test(*call.state<NdiSend>("ndiSend"), ndi::self_test_required(), video);
  if (!report) return void(call.reply.error(report.error()));
  call.reply.okOrdered(to_json(report.value()));
}

}  // namespace tavrin::shell::ndi_send
