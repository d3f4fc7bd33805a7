// The discovery commands in the assembled shell, as the page reads their answers. Only the paths that stay
// off the network: the switch, the checks, a stop and an unknown withdraw (an advert or a browse that passes
// would multicast on this machine's network; the zeroconf suite does that inside namespaces).
#include <gtest/gtest.h>

#include "AssembledShell.h"

namespace tavrin::mdns_shell_test {

using webview::Json;

class DiscoveryShell : public test::AssembledShell {};

TEST_F(DiscoveryShell, AnswersAsThePageReadsThem) {
  const std::string off =
      R"({"code":"off","message":"networkMidi is off: turn it on in Settings to use the local network"})";
  struct Row {
    const char* command;
    Json body;
    bool ok;
    std::string json;
  };
  const std::vector<Row> rows = {
      {"network_midi_browse", {{"on", true}}, false, off},
      {"network_midi_browse", {{"on", false}}, true, "null"},
      {"network_midi_advertise", {{"name", "Synth"}, {"port", 5004}, {"txt", Json::object()}}, false, off},
      {"network_midi_withdraw", {{"advert", 1}}, true, "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto got = call(row.command, row.body);
    EXPECT_EQ(got.ok, row.ok);
    EXPECT_EQ(got.json, row.json);
  }
  ASSERT_TRUE(call("network_set", Json{{"feature", "networkMidi"}, {"enabled", true}}).ok);
  const std::vector<Row> checked = {
      {"network_midi_advertise", {{"name", ""}, {"port", 5004}, {"txt", Json::object()}}, false,
       R"({"code":"invalid","message":"an advertised name holds 1 to 63 bytes of text"})"},
      {"network_midi_advertise", {{"name", "Synth"}, {"port", 0}, {"txt", Json::object()}}, false,
       R"({"code":"invalid","message":"an advertised port is from 1 to 65535"})"},
      {"network_midi_advertise", {{"name", "Synth"}, {"port", 1}, {"txt", {{"a=b", "1"}}}}, false,
       R"({"code":"invalid","message":"each advert entry is a printable key of at most 32 bytes, without '=', and at most 255 bytes with its value"})"},
      {"network_midi_browse", {{"on", false}}, true, "null"},
      {"network_midi_withdraw", {{"advert", 99}}, true, "null"},
  };
  for (const auto& row : checked) {
    SCOPED_TRACE(row.command);
    auto got = call(row.command, row.body);
    EXPECT_EQ(got.ok, row.ok);
    EXPECT_EQ(got.json, row.json);
  }
}

}  // namespace tavrin::mdns_shell_test
