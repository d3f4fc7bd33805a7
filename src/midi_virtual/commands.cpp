/*
 * Adapts webview calls to the virtual-port functions. Each handler fetches the managed
 * `VirtualPorts`, runs the matching function and replies once: ordered JSON on success, the error
 * text on failure.
 */
#include "midi_virtual/commands.h"

#include <vector>

#include "midi_virtual/virtual_ports.h"
#include "webview/App.h"

namespace tavrin::shell::midi_virtual::command {

namespace {

// The returned share keeps the object alive until the handler has finished with it.
std::shared_ptr<VirtualPorts> ports_of(const webview::Invoke& call) { return call.state<VirtualPorts>("ports"); }

}  // namespace

void midi_virtual_ports_status(webview::Invoke& call) {
  call.reply.okOrdered(to_json(midi_virtual::midi_virtual_ports_status(*ports_of(call))));
}

void midi_virtual_ports_set(webview::Invoke& call) {
  auto ports = ports_of(call);
  auto status = midi_virtual::midi_virtual_ports_set(*call.app, *ports, call.arg<bool>("on"));
  if (!status) return void(call.reply.error(status.error()));
  call.reply.okOrdered(to_json(*status));
}

void midi_self_test_virtual_peer(webview::Invoke& call, bool self_test_requested) {
  auto ports = ports_of(call);
  // Needs a named local, because the function below receives only a span over this vector's
  // storage.
  const auto words = call.arg<std::vector<uint32_t>>("words");
  auto report = midi_virtual::midi_self_test_virtual_peer(self_test_requested, *ports, words);
  if (!report) return void(call.reply.error(report.error()));
  call.reply.okOrdered(to_json(*report));
}

}  // namespace tavrin::shell::midi_virtual::command
