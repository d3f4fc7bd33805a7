// "network-midi://services-changed" as a page in a real web view reads it: each change handed to the browse's
// sink reaches the page's listener with its members in the order kind, key, record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeDiscovery.h"
#include "WebviewFixture.h"
#include "dispatcher.h"
#include "network/network.h"

namespace tavrin::mdns_test {
namespace {

using shell::network_midi::NetworkMidi;
using shell::network_midi::ServiceRecord;
using shell_test::Json;

// Assembles a shell around a NetworkMidi with fake discovery, opens a page in it and compares the
// JSON text the page collected. The fixture and the fake factory share one FakeLog: the page's
// browse leaves its sink there, and the test emits changes through the same log. The browse has to
// be answered before the first emit, because the sink exists only from then on. The page turns
// each payload into text itself, so member order is part of the comparison.
class ServicesChangedPage : public shell_test::WebviewFixture {
 protected:
  void SetUp() override {
    WebviewFixture::SetUp();
    webview::Builder builder;
    builder.manage(std::make_shared<NetworkMidi>(nullptr, fakeFactory(log_)));
    // register_ takes the builder over and hands it back, so the result must be assigned before
    // the builder is used again.
    builder = shell::network::register_(std::move(builder));
    builder.invokeHandler(shell::dispatcher::handle);
    buildOnTestPages(std::move(builder));
  }

  // Created with the fixture object, so it is there when SetUp passes it to the factory.
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
};

TEST_F(ServicesChangedPage, ThePageReadsKindKeyAndRecordInThatOrder) {
  auto& main = open("main", "test.html");
  // The order matters: listening first means no change can slip by, and the switch goes on before
  // the browse, which is refused while the feature is off.
  const Json browsing = page(main, R"(
    const ipc = await import('./ipc.js');
    window.payloads = [];
    ipc.listen('network-midi://services-changed', ({ payload }) => window.payloads.push(JSON.stringify(payload)));
    await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });
    return await ipc.invoke('network_midi_browse', { on: true });
  )");
  ASSERT_EQ(browsing, Json(nullptr));
  {
    std::lock_guard guard(log_->lock);
    ASSERT_EQ(log_->sinks.size(), 1u);
  }

  struct Row {
    const char* what;
    ServiceChange change;
    std::string payload;
  };
  const std::string synth = "Studio Synth._midi2._udp.local.";
  // The entries of the first row go in as b, a and are expected as a, b.
  const std::vector<Row> rows = {
      {"found with entries", ServiceChange::found(synth, ServiceRecord{"192.168.1.20", 5004, {{"b", "2"}, {"a", ""}}}),
       R"({"kind":"found","key":"Studio Synth._midi2._udp.local.","record":{"host":"192.168.1.20","port":5004,"txt":{"a":"","b":"2"}}})"},
      {"found again without entries", ServiceChange::found(synth, ServiceRecord{"10.0.0.5", 1, {}}),
       R"({"kind":"found","key":"Studio Synth._midi2._udp.local.","record":{"host":"10.0.0.5","port":1,"txt":{}}})"},
      {"found with a quoted name", ServiceChange::found("Say \"hi\"._midi2._udp.local.", ServiceRecord{"10.0.0.6", 9, {}}),
       R"({"kind":"found","key":"Say \"hi\"._midi2._udp.local.","record":{"host":"10.0.0.6","port":9,"txt":{}}})"},
      {"lost", ServiceChange::lost(synth), R"({"kind":"lost","key":"Studio Synth._midi2._udp.local."})"},
  };
  for (const auto& row : rows) log_->emit(row.change);
  // Delivery is asynchronous, so the page polls every 10 ms for up to 20 seconds. If changes are
  // missing it returns what it has, and the size check below reports that.
  const Json seen = page(main, "const until = Date.now() + 20000;\n"
                               "while (window.payloads.length < " + std::to_string(rows.size()) +
                               " && Date.now() < until) await new Promise((r) => setTimeout(r, 10));\n"
                               "return window.payloads;");
  ASSERT_EQ(seen.size(), rows.size()) << seen.dump();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(seen[i].get<std::string>(), rows[i].payload) << rows[i].what;
}

}  // namespace
}  // namespace tavrin::mdns_test
