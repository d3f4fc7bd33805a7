// Placeholder until the video binding is built: keeps the release queue and defines no `__tavrinVideo`.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

struct PendingVideo {
  std::shared_ptr<JsReleaseQueue> releases;
};

}  // namespace

std::shared_ptr<void> installVideo(jsi::Runtime&, const PlayerBindingContext& context) {
  return std::make_shared<PendingVideo>(PendingVideo{context.releases});
}

}  // namespace tavrin::player
