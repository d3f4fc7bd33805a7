// The discovery commands in the assembled shell, as the page reads their answers. Only the paths that stay
// off the network: the switch, the checks, a stop and an unknown withdraw (an advert or a browse that passes
// would multicast on this machine's network; the zeroconf suite does that inside namespaces).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"
#include "lib.h"

namespace tavrin::mdns_shell_test {

using webview::Json;

struct ShellAnswer {
  bool ok = false;
  std::string json;
};

class DiscoveryShell : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-mdns-XXXXXX";
    temp_ = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    app_ = shell::assemble(webview::Builder()).build(context::build(context::webAssets()));
  }
  void TearDown() override {
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }

  ShellAnswer call(const std::string& command, Json body) {
    auto answer = std::make_shared<std::optional<ShellAnswer>>();
    auto link = std::make_shared<webview::WebviewLink>();
    link->label = "main";
    webview::Invoke invoke{command, Json::parse(body.dump()), {}, link, app_.get(),
                           webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                             *answer = ShellAnswer{kind == webview::ReplyKind::Ok, std::move(json)};
                           }),
                           {}};
    std::vector<webview::Task> tasks;
    EXPECT_TRUE(shell::dispatcher::dispatch(invoke, [&](webview::Task task) { tasks.push_back(std::move(task)); }));
    for (auto& task : tasks) task();
    EXPECT_TRUE(answer->has_value()) << command;
    return answer->value_or(ShellAnswer{});
  }

  std::filesystem::path temp_;
  std::unique_ptr<webview::App> app_;
};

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
