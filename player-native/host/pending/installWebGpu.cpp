// Placeholder until the GPU binding is built: keeps what the GPU provider will be made from and defines
// no `navigator.gpu`, no WebGPU constants and no `__tavrinCanvases`.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

struct PendingWebGpu {
  bool useTestAdapter = false;
  int frameFenceMode = 0;
  DiagnosticFunction diagnostic;
  std::shared_ptr<JsCallScheduler> scheduler;
  std::shared_ptr<JsReleaseQueue> releases;
  PresentFunction present;
};

}  // namespace

std::shared_ptr<void> installWebGpu(jsi::Runtime&, const PlayerBindingContext& context) {
  return std::make_shared<PendingWebGpu>(PendingWebGpu{context.useTestAdapter, context.frameFenceMode,
                                                       context.diagnostic, context.scheduler, context.releases,
                                                       context.present});
}

}  // namespace tavrin::player
