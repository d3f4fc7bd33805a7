// The MIDI commands from a page in a real web view: the clock, the port listing and its event, MIDI 1.0
// input messages on a channel (with and without system exclusive), a UMP input frame read with DataView, and
// the stand-in page opening an input and logging what arrives.
#include <gtest/gtest.h>

#include "CommandWorld.h"
#include "WebviewFixture.h"
#include "dispatcher.h"

namespace tavrin::test::midicmd {
namespace {

using shell_test::Json;

class MidiPage : public shell_test::WebviewFixture {
 protected:
  void SetUp() override {
    WebviewFixture::SetUp();
    world_ = std::make_unique<CommandWorld>(true);
    webview::Builder builder;
    // The watcher thread would outlive this test's application and fake sequencer, so its start is used up
    // here; the bodies' suite shows the first listing starting it once.
    std::call_once(world_->midi->polling, [] {});
    builder.manage(world_->midi);
    builder.manage(world_->ports);
    builder.invokeHandler(shell::dispatcher::handle);
    buildOnTestPages(std::move(builder));
  }
  void TearDown() override {
    app_.reset();
    world_.reset();
    WebviewFixture::TearDown();
  }

  // Waits in the page until `condition` (an expression) holds, then answers `result`.
  Json pageWhen(webview::Window& window, const std::string& condition, const std::string& result) {
    return page(window, "const until = Date.now() + 20000;\n"
                        "while (!(" + condition + ") && Date.now() < until) await new Promise((r) => setTimeout(r, 10));\n"
                        "return " + result + ";");
  }

  std::unique_ptr<CommandWorld> world_;
};

TEST_F(MidiPage, ClockPortsInputMessagesAndAUmpFrameReachThePage) {
  auto& main = open("main", "test.html");
  const std::string keys = world_->keys_out.text();
  const std::string synth = CommandWorld::ump_id(world_->synth_port);
  auto opened = page(main, R"(
    const ipc = await import('./ipc.js');
    window.seen = { events: [], plain: [], sysex: [], frames: [] };
    ipc.listen('midi://ports-changed', ({ payload }) => window.seen.events.push(payload));
    const clock = [await ipc.invoke('midi_clock_now')];
    await new Promise((r) => setTimeout(r, 20));
    clock.push(await ipc.invoke('midi_clock_now'));
    const ports = await ipc.invoke('midi_ports');
    const plain = new ipc.Channel((m) => window.seen.plain.push(m));
    const sysex = new ipc.Channel((m) => window.seen.sysex.push(m));
    const frames = new ipc.Channel((m) => {
      const view = new DataView(m.buffer, m.byteOffset, m.byteLength);
      const words = [];
      for (let at = 8; at + 4 <= view.byteLength; at += 4) words.push(view.getUint32(at, true));
      window.seen.frames.push({ stamp: Number(view.getBigUint64(0, true)), words });
    });
    const ids = [
      await ipc.invoke('midi_open_input', { id: ')" + keys + R"(', sysex: false, channel: plain }),
      await ipc.invoke('midi_open_input', { id: ')" + keys + R"(', sysex: true, channel: sysex }),
      await ipc.invoke('midi_open_ump_input', { id: ')" + synth + R"(', channel: frames }),
    ];
    return { clock, ports, ids };
  )");
  ASSERT_TRUE(opened.is_object()) << opened.dump();
  EXPECT_LT(opened["clock"][0].get<uint64_t>(), opened["clock"][1].get<uint64_t>());
  EXPECT_EQ(opened["ids"], Json::array({0, 1, 0}));
  const uint64_t sentAfter = shell::midi::clock_micros();

  world_->sequencer->emit(world_->keys_out, {0xF0, 0x01, 0x02, 0xF7}, 10);
  world_->sequencer->emit(world_->keys_out, {0x90, 0x3C, 0x64}, 20);
  world_->control.deliver(world_->synth_port, ump::ump_event({0x40903C00, 0xFFFF0000}));

  auto seen = pageWhen(main, "window.seen.plain.length >= 1 && window.seen.sysex.length >= 2 && window.seen.frames.length >= 1",
                       "window.seen");
  const uint64_t readAfter = shell::midi::clock_micros();
  ASSERT_EQ(seen["plain"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["plain"][0]["bytes"], Json::array({144, 60, 100}));
  ASSERT_EQ(seen["sysex"].size(), 2u) << seen.dump();
  EXPECT_EQ(seen["sysex"][0]["bytes"], Json::array({0xF0, 0x01, 0x02, 0xF7}));
  EXPECT_EQ(seen["sysex"][1]["bytes"], Json::array({144, 60, 100}));
  ASSERT_TRUE(seen["plain"][0]["micros"].is_number_unsigned());

  ASSERT_EQ(seen["frames"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["frames"][0]["words"], Json::array({0x40903C00u, 0xFFFF0000u}));
  const auto stamp = seen["frames"][0]["stamp"].get<uint64_t>();
  EXPECT_GE(stamp, sentAfter);
  EXPECT_LE(stamp, readAfter);

  // The first listing of this state was announced, with what the command answered.
  ASSERT_GE(seen["events"].size(), 1u);
  EXPECT_EQ(seen["events"][0], opened["ports"]);
}

TEST_F(MidiPage, TheStandInPageOpensAnInputAndLogsWhatArrives) {
  auto& main = open("main", "index.html");
  const std::string keys = world_->keys_out.text();
  // The page lists the ports as it loads.
  auto button = pageWhen(main, "document.querySelector('button.open-input[data-id=\"" + keys + "\"]')",
                         "!!document.querySelector('button.open-input[data-id=\"" + keys + "\"]')");
  ASSERT_EQ(button, Json(true));
  page(main, "document.querySelector('button.open-input[data-id=\"" + keys + "\"]').click(); return null;");
  ASSERT_EQ(pageWhen(main, "document.getElementById('events').textContent.includes('opened ')", "true"), Json(true));
  world_->sequencer->emit(world_->keys_out, {0x90, 0x3C, 0x64}, 10);
  auto logged = pageWhen(main, "document.getElementById('events').textContent.includes('[144,60,100]')",
                         "document.getElementById('events').textContent");
  EXPECT_NE(logged.get<std::string>().find("Keys out " + keys + ": {\"bytes\":[144,60,100],\"micros\":"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace tavrin::test::midicmd
