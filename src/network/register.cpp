// The local-network feature's registration, apart from the rest of the module: it names the gated
// services' own close-all operations, which live with those services.
#include "network/network.h"
#include "ndi/plugin.h"
#include "ndi_send/plugin.h"
#include "network_midi/network_midi.h"
#include "osc/osc.h"

namespace tavrin::shell::network {

webview::Builder register_(webview::Builder builder) {
  builder.manage(std::make_shared<LocalNetwork>());
  // A table managed earlier (a test's recorder) stays: the first managed value of a type wins.
  builder.manage(std::make_shared<GatedClosers>(
      GatedClosers{osc::close_all, ndi_send::close_all, ndi::close_all, network_midi::close_all}));
  return builder;
}

}  // namespace tavrin::shell::network
