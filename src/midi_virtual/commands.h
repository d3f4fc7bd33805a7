// The dispatcher's forms of the three virtual-port commands: the managed `VirtualPorts` and the call's
// arguments in, the body's answer out.
#pragma once

#include "webview/Invoke.h"

namespace tavrin::shell::midi_virtual::command {

void midi_virtual_ports_status(webview::Invoke& call);
void midi_virtual_ports_set(webview::Invoke& call);
// Whether this run is a self-test is the caller's to say.
void midi_self_test_virtual_peer(webview::Invoke& call, bool self_test_requested);

}  // namespace tavrin::shell::midi_virtual::command
