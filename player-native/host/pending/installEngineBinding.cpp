// Placeholder until the audio binding is built: keeps the scheduler link and the diagnostic function and
// defines no `__tavrinAudioNative`.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

struct PendingEngineBinding {
  std::shared_ptr<JsCallScheduler> scheduler;
  DiagnosticFunction diagnostic;
};

}  // namespace

std::shared_ptr<void> installEngineBinding(jsi::Runtime&, const PlayerBindingContext& context) {
  return std::make_shared<PendingEngineBinding>(PendingEngineBinding{context.scheduler, context.diagnostic});
}

}  // namespace tavrin::player
