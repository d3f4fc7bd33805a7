// Placeholder until the export binding is built: keeps the exports object and defines no `__tavrinExport`.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

struct PendingExport {
  std::shared_ptr<PlayerExports> exports;
};

}  // namespace

std::shared_ptr<void> installExport(jsi::Runtime&, const PlayerBindingContext& context) {
  return std::make_shared<PendingExport>(PendingExport{context.exports});
}

}  // namespace tavrin::player
