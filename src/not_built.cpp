#include "not_built.h"

namespace tavrin::shell {

namespace ndi_send {
webview::Builder register_(webview::Builder builder) { return builder; }
void close_all(webview::App&) {}
}  // namespace ndi_send


}  // namespace tavrin::shell
