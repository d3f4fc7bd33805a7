// The publish and player-frame commands in the assembled shell, through the dispatcher, and the self-test's
// echo in a real web view: a frame published to "selfTest" comes back on a loopback source's channel.
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WebviewFixture.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"
#include "frames/commands.h"
#include "frames/registry.h"
#include "frames/self_test.h"
#include "frames/wire.h"
#include "input_limits.h"
#include "lib.h"
#include "support/RecordingTarget.h"
#include "window.h"

namespace tavrin::shell_test {
namespace {

namespace frames = shell::frames;

// The answer to one command. The answered flag tells a command that never replied from one that
// replied with an error, and text holds the reply as JSON, so a string in it has its quotes.
struct PublishAnswer {
  bool answered = false;
  bool ok = false;
  std::string text;
};

std::vector<uint8_t> wireBytes(uint32_t width, uint32_t height, uint32_t connection, uint8_t value = 3) {
  // The source size equals the frame size and the number is 0, as these tests look at the pixels
  // and the connection.
  frames::Frame frame{std::vector<uint8_t>(size_t{width} * height * 4, value), width, height, width, height};
  return frames::encode_frame(frame, 0, connection);
}

class PublishShell : public WebviewFixture {
 protected:
  // The journal is written from hooks that the shell calls and read by the test, so both go
  // through this mutex.
  std::mutex journalMutex;
  std::vector<std::string> journal;  // the player hooks' calls
  std::shared_ptr<frames::testing::RecordingTarget> target = std::make_shared<frames::testing::RecordingTarget>();
  // The callback that the publish command hands to the player host. Tests call it to play the part
  // of a drawn frame.
  std::shared_ptr<const frames::PublishSend> playerDeliver;

  void SetUp() override {
    WebviewFixture::SetUp();
    // Read once per process, before anything asks: this suite runs as a self-test.
    setenv("TAVRIN_DESKTOP_SELF_TEST", (temp_ / "report.json").c_str(), 1);
    // The registry belongs to the whole process and not to one shell, so the target has to be
    // added here before a test names "rec" in a command.
    frames::Registry::process().add_publish_target("rec", target);
  }

  void note(std::string what) {
    std::lock_guard lock(journalMutex);
    journal.push_back(std::move(what));
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(journalMutex);
    // Reading the journal also empties it, so each check sees just the calls made since the one
    // before.
    return std::exchange(journal, {});
  }

  // Recording stand-ins for the player host, except the push into a slot, which is the real one.
  webview::Window& openShell(bool recordingPush = false) {
    webview::Builder builder;
    // The real hooks are copied and some of their members replaced, so what is not replaced below
    // behaves as in the running program.
    auto hooks = std::make_shared<frames::PlayerHooks>(frames::player_hooks());
    hooks->stop_every = [this](webview::App&) { note("stop every"); };
    hooks->stop_connection = [this](webview::App&, uint32_t id) { note("stop connection " + std::to_string(id)); };
    hooks->stop_slot = [this](webview::App&, uint32_t slot, shell::player::media::SourceKind kind) {
      note(std::string("stop slot ") + kind.name() + " " + std::to_string(slot));
    };
    // Without this the push goes to the real player host, which is what the test without a running
    // player depends on.
    if (recordingPush) {
      hooks->deliver = [this](webview::App&, uint32_t slot, shell::player::media::SourceKind kind,
                              const frames::Frame& frame) {
        note(std::string("push ") + kind.name() + " " + std::to_string(slot) + " " + std::to_string(frame.width) + "x" +
             std::to_string(frame.height) + " " + std::to_string(frame.pixels.size()));
        return true;
      };
    }
    hooks->publishing = [this](webview::App&, const std::string& name) {
      frames::PlayerPublishing player;
      // No adapter is reported, so publishing goes the way of copies and ends in start_copy, where
      // it is recorded.
      player.running_adapter = [] { return std::optional<std::optional<frames::AdapterId>>(); };
      player.start_copy = [this, name](uint32_t id, frames::PlayerPublishing::SharedSend deliver, uint32_t rate,
                                       uint32_t side) -> frames::Status {
        note("publish " + name + " " + std::to_string(id) + " " + std::to_string(rate) + " " + std::to_string(side));
        playerDeliver = std::move(deliver);
        return shell::player::done();
      };
      return player;
    };
    // The hooks and the page-load handler have to be added before the builder is moved into
    // assemble; after that it must not be used.
    builder.manage(hooks);
    builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
      // A load also reports its other stages here. Only finished ones are counted, by window
      // label.
      if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
    });
    app_ = shell::assemble(std::move(builder)).build(context::build(context::webAssets()));
    EXPECT_EQ(shell::window::create_main_window(*app_), std::nullopt);
    waitForLoads("main", 1);
    // The first page load may itself call the player hooks. What was noted so far is thrown away,
    // so that tests start with an empty journal.
    noted();
    return *app_->window("main");
  }

  // Runs a command through the dispatcher on this thread; `at_answer` runs inside the reply.
  PublishAnswer call(const std::string& command, webview::InvokeBody body, std::map<std::string, std::string> headers = {},
                     std::function<void()> at_answer = nullptr) {
    // The reply and this function share the answer, since the reply may be kept by a task after
    // dispatch has returned.
    auto answer = std::make_shared<PublishAnswer>();
    auto link = std::make_shared<webview::WebviewLink>();
    link->label = "main";
    webview::Invoke invoke{command, std::move(body), std::move(headers), link, app_.get(),
                           webview::Reply([answer, at_answer](webview::ReplyKind kind, std::string json) {
                             // The observer runs before the answer is stored, so a test can see
                             // the state of things at the very moment of the reply.
                             if (at_answer) at_answer();
                             answer->answered = true;
                             answer->ok = kind == webview::ReplyKind::Ok;
                             answer->text = std::move(json);
                           }),
                           {}};
    // Tasks that the dispatcher would hand to other threads are collected and run here one after
    // another once dispatch returns. That makes the order fixed and guarantees that the reply has
    // come, if at all, before it is checked.
    std::vector<webview::Task> tasks;
    EXPECT_TRUE(shell::dispatcher::dispatch(invoke, [&](webview::Task task) { tasks.push_back(std::move(task)); }));
    for (auto& task : tasks) task();
    EXPECT_TRUE(answer->answered) << command;
    return *answer;
  }
  PublishAnswer call(const std::string& command, const Json& args) {
    // The arguments are written out as text and parsed again to become the command's body.
    return call(command, webview::InvokeBody(Json::parse(args.dump())));
  }
  void expectError(const PublishAnswer& answer, const std::string& message) {
    EXPECT_FALSE(answer.ok) << answer.text;
    // An error is answered as a JSON string, so the expected message is put in quotes and escaped
    // in the same way.
    EXPECT_EQ(answer.text, Json(message).dump());
  }
  // The tap and the rate are sent as null unless given, which the command takes as left out: the
  // target is then asked for 48000.
  static Json startArgs(const std::string& name, Json sampleRate = nullptr) {
    return Json{{"target", name},         {"name", "show"},       {"width", 4},
                {"height", 2},            {"framesPerSecond", 30}, {"audioTap", nullptr},
                {"sampleRate", sampleRate}};
  }
};

TEST_F(PublishShell, PublishCommandsRunOverThePublicationTable) {
  openShell();
  expectError(call("frames_publish_start", startArgs("nope")), "no publish target nope");
  auto started = call("frames_publish_start", startArgs("rec"));
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "1");
  // A rate of 0 is sent on purpose. It is a given value and must not be replaced by the default.
  Json tapped = startArgs("rec", 0);
  tapped["audioTap"] = 12;
  EXPECT_EQ(call("frames_publish_start", tapped).text, "2");
  {
    // The block ends the lock before the next command, which works with the same target again.
    std::lock_guard lock(target->mutex);
    ASSERT_EQ(target->calls.size(), 2u);
    EXPECT_EQ(target->calls[0].audio.sample_rate, 48000u);
    EXPECT_EQ(target->calls[0].audio.tap, std::nullopt);
    EXPECT_EQ(target->calls[1].audio.sample_rate, 0u);
    EXPECT_EQ(target->calls[1].audio.tap, 12u);
  }

  // Raw bytes and a JSON list of the same bytes are the same frame.
  const auto bytes = wireBytes(1, 1, 1);
  EXPECT_EQ(call("frames_publish", webview::InvokeBody(webview::Bytes(bytes.begin(), bytes.end()))).text,
            R"({"frames":1,"tally":{"preview":true,"program":false},"receivers":3,"droppedAudio":0})");
  Json list = Json::array();
  for (uint8_t byte : bytes) list.push_back(byte);
  // The same bytes sent as a list count as the second frame of the publication.
  EXPECT_EQ(Json::parse(call("frames_publish", webview::InvokeBody(list)).text)["frames"], 2);
  // Each of these fails to be a list of bytes: 256 and -1 lie outside 0 to 255, "7" is a string,
  // and an object is no list.
  for (const Json& body : {Json::array({1, 256}), Json::array({-1}), Json::array({"7"}), Json::object()}) {
    expectError(call("frames_publish", webview::InvokeBody(body)),
                "a published frame is raw bytes, its header then its pixels");
  }
  // The bytes are a sound frame, so this gets past the body check and fails on the connection.
  const auto elsewhere = wireBytes(1, 1, 9);
  expectError(call("frames_publish", webview::InvokeBody(webview::Bytes(elsewhere.begin(), elsewhere.end()))),
              "no open publication 9");

  EXPECT_EQ(call("frames_publish_state", {{"connection", 9}}).text, "null");
  // Stopping answers the publication's last state, with both frames counted. A second stop finds
  // nothing and answers null, which is not an error.
  EXPECT_EQ(Json::parse(call("frames_publish_stop", {{"connection", 1}}).text)["frames"], 2);
  EXPECT_EQ(call("frames_publish_stop", {{"connection", 1}}).text, "null");
  EXPECT_EQ(call("frames_publish_state", {{"connection", 1}}).text, "null");
  // The player was told at each stop, also at the second, when the publication was already gone.
  // Asking for a state told it nothing.
  EXPECT_EQ(noted(), (std::vector<std::string>{"stop connection 1", "stop connection 1"}));
}

TEST_F(PublishShell, ThePlayersViewGoesToTheNewestPublicationAndOutlivesItsUnpublish) {
  openShell();
  expectError(call("frames_player_publish", {{"target", "rec"}, {"framesPerSecond", 30}, {"maxSide", 960}}),
              "no rec publication is open for the player");
  ASSERT_TRUE(call("frames_publish_start", startArgs("rec")).ok);
  ASSERT_TRUE(call("frames_publish_start", startArgs("rec")).ok);
  // Of the two publications the newer, 2, is taken. The limit of 0 is passed to the host as it is.
  EXPECT_EQ(call("frames_player_publish", {{"target", "rec"}, {"framesPerSecond", 45}, {"maxSide", 0}}).text, "2");
  EXPECT_EQ(noted(), std::vector<std::string>{"publish rec 2 45 0"});
  ASSERT_TRUE(playerDeliver);
  // A 2 × 2 frame takes 16 bytes, so it fills its size and is accepted.
  auto state = (*playerDeliver)(frames::Frame{std::vector<uint8_t>(16, 1), 2, 2, 2, 2});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->frames, 1u);

  EXPECT_EQ(call("frames_player_unpublish", {{"connection", 2}}).text, "null");
  EXPECT_EQ(noted(), std::vector<std::string>{"stop connection 2"});
  // Unpublishing stops the player's feed alone. The publication is still open and remembers the
  // one frame it took; ending it needs a stop command of its own.
  EXPECT_EQ(Json::parse(call("frames_publish_state", {{"connection", 2}}).text)["frames"], 1);
}

TEST_F(PublishShell, PushedFramesReachTheSlotTheHeadersName) {
  openShell(true);
  // One side is exactly the limit of 960. The connection is 0 because a pushed frame is addressed
  // by its headers, not by its connection.
  const auto bytes = wireBytes(960, 2, 0);
  auto push = [&](std::map<std::string, std::string> headers) {
    return call("frames_player_push", webview::InvokeBody(webview::Bytes(bytes.begin(), bytes.end())),
                std::move(headers));
  };
  EXPECT_EQ(push({{"x-frames-kind", "spout"}, {"x-frames-slot", "+7"}}).text, "true");
  expectError(push({{"x-frames-kind", "Camera"}, {"x-frames-slot", "7"}}),
              "a frame for the player is a camera's, a screen's, NDI's, Spout's or Syphon's");
  expectError(push({{"x-frames-kind", "camera"}}), "a frame for the player names its x-frames-slot");
  expectError(push({{"x-frames-kind", "camera"}, {"x-frames-slot", "16"}}), "a live source's slot is below 16");
  // One entry for four pushes: the three refused ones never reached the hook. The slot "+7"
  // arrives as 7, and the pixels are 960 × 2 × 4 = 7680 bytes.
  EXPECT_EQ(noted(), std::vector<std::string>{"push spout 7 960x2 7680"});

  // Stopping a slot checks kind and slot by the same rules as a push, with case mattering in the
  // kind. 15 is the highest slot accepted.
  expectError(call("frames_player_stop", {{"kind", "Screen"}, {"slot", 1}}),
              "the player draws cameras, screens, NDI, Spout and Syphon");
  expectError(call("frames_player_stop", {{"kind", "screen"}, {"slot", 16}}), "a live source's slot is below 16");
  EXPECT_EQ(call("frames_player_stop", {{"kind", "screen"}, {"slot", 15}}).text, "null");
  // The two refused stops left no trace in the journal.
  EXPECT_EQ(noted(), std::vector<std::string>{"stop slot screen 15"});
}

TEST_F(PublishShell, APushWithoutARunningPlayerAnswersFalse) {
  openShell();  // the player host's own push: no player has started
  const auto bytes = wireBytes(2, 2, 0);
  auto pushed = call("frames_player_push", webview::InvokeBody(webview::Bytes(bytes.begin(), bytes.end())),
                     {{"x-frames-kind", "camera"}, {"x-frames-slot", "0"}});
  // Having no player is an ordinary answer of false and not an error, so a page can tell it from a
  // frame that was refused.
  EXPECT_TRUE(pushed.ok);
  EXPECT_EQ(pushed.text, "false");
}

TEST_F(PublishShell, AnEchoedFrameIsSentBeforeThePublishAnswers) {
  openShell();
  EXPECT_EQ(call("frames_self_test", Json::object()).text, "null");
  // Asking a second time must give the same answer and do no harm.
  EXPECT_EQ(call("frames_self_test", Json::object()).text, "null");
  auto state = app_->state<frames::Frames>();
  ASSERT_TRUE(state);
  // The kind can be found by its name only after the command above has run; the loopback source is
  // then opened with it directly.
  auto kind = state->registry.source_kind("selfTest");
  ASSERT_TRUE(kind);
  auto sent = std::make_shared<std::vector<std::vector<uint8_t>>>();
  // The channel is replaced by a function that collects the bytes, so no page is needed to receive
  // the echo.
  auto loopback = state->open_kind(*kind, "selfTest", "loopback", 64, 64, 30,
                                   [sent](std::vector<uint8_t> bytes) {
                                     sent->push_back(std::move(bytes));
                                     return true;
                                   },
                                   std::nullopt, frames::unwatched());
  ASSERT_TRUE(loopback) << loopback.error();
  auto id = call("frames_publish_start", startArgs("selfTest"));
  ASSERT_TRUE(id.ok) << id.text;
  const auto bytes = wireBytes(4, 2, std::stoul(id.text), 77);
  size_t sent_at_answer = 0;
  // The number of echoes is taken inside the reply. If the echo were sent later, it would be 0
  // here although the final count was right.
  auto published = call("frames_publish", webview::InvokeBody(webview::Bytes(bytes.begin(), bytes.end())), {},
                        [&] { sent_at_answer = sent->size(); });
  EXPECT_EQ(Json::parse(published.text)["frames"], 1);
  EXPECT_EQ(sent_at_answer, 1u);
  ASSERT_EQ(sent->size(), 1u);
  const auto& echoed = sent->front();
  // The sizes must agree before the comparison below, which walks the echo for as long as the sent
  // bytes last.
  ASSERT_EQ(echoed.size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin() + 32, bytes.end(), echoed.begin() + 32));
  auto header = frames::read_header(echoed);
  ASSERT_TRUE(header);
  // The pixels are unchanged but the header is rewritten: it names the loopback's connection, not
  // the publication the frame was sent to.
  EXPECT_EQ(header->connection, *loopback);
}

TEST_F(PublishShell, APageGetsItsPublishedFrameBackOnALoopbackChannel) {
  auto& main = openShell();
  // The page builds the header by hand, in little-endian order: width at byte 8, height at 12,
  // source size at 16 and 20, number at 24 and connection at 28. The pixels follow at byte 32,
  // which makes 64 bytes for 4 × 2. The script waits for the channel's message before it closes
  // anything, because the reply to the publish and the echo reach the page separately.
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const requested = await ipc.invoke('frames_self_test');
    const kinds = await ipc.invoke('frames_sources', { kind: 'selfTest' });
    const got = [];
    let arrived;
    const arrival = new Promise((resolve) => (arrived = resolve));
    const loop = new ipc.Channel((bytes) => { got.push(Array.from(bytes)); arrived(); });
    const ended = new ipc.Channel(() => {});
    const opened = await ipc.invoke('frames_open', {
      kind: 'selfTest', id: 'loopback', width: 64, height: 64, framesPerSecond: 30, ended, channel: loop,
    });
    const id = await ipc.invoke('frames_publish_start', {
      target: 'selfTest', name: 'echo', width: 4, height: 2, framesPerSecond: 30,
    });
    const frame = new Uint8Array(32 + 4 * 2 * 4);
    const view = new DataView(frame.buffer);
    frame.set([84, 86, 70, 82, 1, 0, 0, 0]);
    view.setUint32(8, 4, true);
    view.setUint32(12, 2, true);
    view.setUint32(16, 40, true);
    view.setUint32(20, 20, true);
    view.setUint32(24, 5, true);
    view.setUint32(28, id, true);
    for (let i = 32; i < frame.length; i++) frame[i] = (i * 7) & 255;
    const state = await ipc.invoke('frames_publish', frame);
    await arrival;
    await ipc.invoke('frames_ack', { connection: opened.connection });
    await ipc.invoke('frames_close', { connection: opened.connection });
    const stopped = await ipc.invoke('frames_publish_stop', { connection: id });
    return { requested, kinds, opened, id, state, stopped, got, sent: Array.from(frame) };
  )");
  // A script that failed gives no object, and reading its fields would make no sense.
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["requested"], nullptr);
  EXPECT_EQ(result["kinds"], Json::parse(R"([{"id":"pattern","label":"pattern"},{"id":"loopback","label":"loopback"}])"));
  const auto connection = result["opened"]["connection"].get<uint32_t>();
  // The loopback was opened first and the publication started right after it. Both take their ids
  // from one counter, so they follow each other.
  EXPECT_EQ(result["id"].get<uint32_t>(), connection + 1);
  // The self-test target has neither a tally nor receivers to report, so both are null, unlike the
  // recording target's values.
  EXPECT_EQ(result["state"], Json::parse(R"({"frames":1,"tally":null,"receivers":null,"droppedAudio":0})"));
  EXPECT_EQ(result["stopped"]["frames"], 1);
  // One frame published gives one message, not a repeat.
  ASSERT_EQ(result["got"].size(), 1u) << result.dump();
  const auto got = result["got"][0].get<std::vector<uint8_t>>();
  const auto sent = result["sent"].get<std::vector<uint8_t>>();
  ASSERT_EQ(got.size(), sent.size());
  // The pixels and sizes come back as published; number and connection are the loopback's own.
  EXPECT_TRUE(std::equal(sent.begin() + 32, sent.end(), got.begin() + 32));
  auto header = frames::read_header(got);
  ASSERT_TRUE(header) << header.error();
  // The sizes 4 × 2 and 40 × 20 come back as sent. The page's number 5 has become 0, the
  // loopback's first.
  EXPECT_EQ(*header, (frames::FrameHeader{4, 2, 40, 20, 0, connection}));
}


// A frame past the 262,144 values a JSON body may hold, sent as the array of its bytes (the form a raw-body
// command takes in place of its raw body), reaches both frame commands whole: the published one comes back
// on the loopback byte for byte, and the pushed one reaches its slot at its size.
TEST_F(PublishShell, AFrameOverAQuarterMebibyteArrivesWholeAsAnArrayOfItsBytes) {
  // The push is recorded here, so that the journal shows the size at which the frame reached its
  // slot.
  auto& main = openShell(true);
  // The array has 32 + 512 × 256 × 4 = 524,320 values, about twice what a JSON body may hold. The
  // page compares the pixels itself and returns the first differing place, which saves sending
  // both frames back as JSON.
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    await ipc.invoke('frames_self_test');
    let arrived;
    const arrival = new Promise((resolve) => (arrived = resolve));
    const loop = new ipc.Channel((bytes) => arrived(new Uint8Array(bytes)));
    const opened = await ipc.invoke('frames_open', {
      kind: 'selfTest', id: 'loopback', width: 512, height: 256, framesPerSecond: 30,
      ended: new ipc.Channel(() => {}), channel: loop,
    });
    const id = await ipc.invoke('frames_publish_start', {
      target: 'selfTest', name: 'large', width: 512, height: 256, framesPerSecond: 30,
    });
    const frame = new Uint8Array(32 + 512 * 256 * 4);
    const view = new DataView(frame.buffer);
    frame.set([84, 86, 70, 82, 1, 0, 0, 0]);
    view.setUint32(8, 512, true);
    view.setUint32(12, 256, true);
    view.setUint32(16, 512, true);
    view.setUint32(20, 256, true);
    view.setUint32(28, id, true);
    for (let i = 32; i < frame.length; i++) frame[i] = (i * 7) & 255;
    const bytes = Array.from(frame);
    const state = await ipc.invoke('frames_publish', bytes);
    const got = await arrival;
    const differing = got.slice(32).findIndex((byte, i) => byte !== frame[32 + i]);
    const pushed = await ipc.invoke('frames_player_push', bytes,
                                    { headers: { 'x-frames-kind': 'camera', 'x-frames-slot': '3' } });
    await ipc.invoke('frames_close', { connection: opened.connection });
    await ipc.invoke('frames_publish_stop', { connection: id });
    return { values: bytes.length, frames: state.frames, got: got.length, differing, pushed, id };
  )");
  ASSERT_TRUE(result.is_object()) << result.dump();
  // This guards the test itself: if the limit were raised above the frame's size, the rest would
  // pass without trying what it is meant to try.
  EXPECT_GT(result["values"].get<size_t>(), size_t{limits::kMaxBodyValues}) << "the array must pass the body's count";
  EXPECT_EQ(result["frames"], 1);
  EXPECT_EQ(result["got"], 32 + 512 * 256 * 4);
  // findIndex gives -1 when no byte differs. It stops at the end of what arrived, which is why the
  // length is checked as well.
  EXPECT_EQ(result["differing"], -1) << "the looped-back frame differs from the one published";
  EXPECT_EQ(result["pushed"], true);
  // The order shows the push first and then the stop of the publication. The player is told of
  // that stop although it was never publishing to it.
  EXPECT_EQ(noted(), (std::vector<std::string>{"push camera 3 512x256 524288",
                                               "stop connection " + std::to_string(result["id"].get<uint32_t>())}));
}

}  // namespace
}  // namespace tavrin::shell_test
