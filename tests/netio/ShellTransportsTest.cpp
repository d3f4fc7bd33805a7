// The transports in the assembled shell: the commands through the dispatcher with their error records as the
// page reads them, the switches that gate and close them, and the page-load teardown.
#include <gtest/gtest.h>

#include "AssembledShell.h"
#include "NetioSupport.h"
#include "network/network.h"

namespace tavrin::netio_shell_test {

using namespace netio_test;
using webview::Json;

class TransportShell : public test::AssembledShell {
 protected:
  test::ShellAnswer set(const char* feature, bool on) {
    return call("network_set", Json{{"feature", feature}, {"enabled", on}});
  }
};

const Json kChannel = {{"__channel", 7}};

// The web view's helper processes are forked from this one and hold its descriptors until they exec, so a
// port closed here can stay bound for a moment; the transports' own suites check the release itself.
bool portFreed(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!udp_port_free(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(TransportShell, OscOpensOnlyWhileItsSwitchIsOnAndTurningItOffClosesThem) {
  auto off = call("osc_open_udp_receiver", Json{{"port", 0}, {"group", nullptr}, {"channel", kChannel}});
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.json, R"({"code":"off","message":"osc is off: turn it on in Settings to use the local network"})");
  ASSERT_TRUE(set("osc", true).ok);
  auto opened = call("osc_open_udp_receiver", Json{{"port", 0}, {"group", nullptr}, {"channel", kChannel}});
  ASSERT_TRUE(opened.ok) << opened.json;
  auto json = Json::parse(opened.json);
  EXPECT_EQ(opened.json.rfind("{\"socket\":1,\"port\":", 0), 0u) << opened.json;
  const auto port = json["port"].get<uint16_t>();
  EXPECT_FALSE(udp_port_free(port));
  auto sender = call("osc_open_udp_sender", Json{{"host", "127.0.0.1"}, {"port", port}, {"channel", kChannel}});
  ASSERT_TRUE(sender.ok);
  EXPECT_EQ(sender.json, "2");

  // osc_send answers error records; a good send answers null.
  auto badBody = call("osc_send", Json{{"not", "bytes"}});
  EXPECT_EQ(badBody.json, R"({"code":"invalid","message":"an OSC send carries raw bytes"})");
  auto receiveOnly = call("osc_send", webview::Bytes{1}, {{"x-osc-socket", "1"}, {"x-osc-at", "0"}});
  EXPECT_EQ(receiveOnly.json, R"({"code":"invalid","message":"OSC socket 1 only receives"})");
  auto sent = call("osc_send", Json::parse("[47, 97, 0, 0]"), {{"x-osc-socket", "2"}, {"x-osc-at", "0"}});
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.json, "null");

  auto clock = call("osc_clock_now", Json::object());
  EXPECT_EQ(clock.json.rfind("{\"crateMicros\":", 0), 0u) << clock.json;

  ASSERT_TRUE(set("osc", false).ok);
  EXPECT_TRUE(portFreed(port));
  auto gone = call("osc_send", webview::Bytes{1}, {{"x-osc-socket", "2"}, {"x-osc-at", "0"}});
  EXPECT_EQ(gone.json, R"({"code":"closed","message":"no open OSC socket 2"})");
  EXPECT_EQ(call("osc_close", Json{{"socket", 2}}).json, "null");
}

TEST_F(TransportShell, NetworkMidiIsGatedAndAPageLoadClosesItsSockets) {
  auto off = call("network_midi_open", Json{{"port", 0}, {"channel", kChannel}});
  EXPECT_EQ(off.json,
            R"({"code":"off","message":"networkMidi is off: turn it on in Settings to use the local network"})");
  ASSERT_TRUE(set("networkMidi", true).ok);
  auto opened = call("network_midi_open", Json{{"port", 0}, {"channel", kChannel}});
  ASSERT_TRUE(opened.ok) << opened.json;
  const auto port = Json::parse(opened.json)["port"].get<uint16_t>();
  EXPECT_FALSE(udp_port_free(port));
  auto badPeer = call("network_midi_send", webview::Bytes{0x90},
                      {{"x-network-midi-socket", "1"},
                       {"x-network-midi-address", "224.0.0.251"},
                       {"x-network-midi-port", "5004"},
                       {"x-network-midi-at", "0"}});
  EXPECT_EQ(badPeer.json,
            R"({"code":"invalid","message":"a Network MIDI peer is an IPv4 unicast address and a port from 1 to 65535"})");
  shell::network::on_page_load(*app_);
  EXPECT_TRUE(portFreed(port));
  auto state = call("network_state", Json::object());
  EXPECT_NE(state.json.find(R"("networkMidi":{"enabled":false)"), std::string::npos) << state.json;
  EXPECT_EQ(call("network_midi_close", Json{{"socket", 1}}).json, "null");
}

}  // namespace tavrin::netio_shell_test
