#include "not_built.h"

namespace tavrin::shell {

namespace network_midi {
webview::Builder register_(webview::Builder builder) { return builder; }
void close_all(webview::App&) {}
}  // namespace network_midi
namespace osc {
webview::Builder register_(webview::Builder builder) { return builder; }
void close_all(webview::App&) {}
}  // namespace osc


}  // namespace tavrin::shell
