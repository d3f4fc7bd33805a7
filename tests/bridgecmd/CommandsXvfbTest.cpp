// The audio bridge's commands through the dispatcher, the media-stream switch on a real web view, and a page
// that hears the self-test tone and feeds a tap. Whether the process is a self-test is given to the bridge's
// registration here, so both kinds of run fit in one test process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <regex>

#include "WebviewFixture.h"
#include "audio_bridge/audio_bridge.h"
#include "audio_bridge/media_stream.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"

namespace tavrin::shell_test {
namespace {

namespace ab = shell::audio_bridge;
using webview::Bytes;
using webview::InvokeBody;

// Builds the shell application with the audio bridge registered as a self-test or as an ordinary
// run, then checks what its commands answer. buildBridge comes first in each test, since the other
// helpers use app_. call hands a command straight to the dispatcher, runs the resulting tasks on
// this thread and returns the reply as a BridgeAnswer; page runs a script in a web view, which
// reaches the same commands through ipc.js. The bridge's own errors are records of code and
// message, while arguments the dispatcher cannot read give a plain text.
struct BridgeAnswer {
  bool answered = false;
  bool ok = false;
  std::string text;  // the JSON text as the page receives it
  Json value() const { return Json::parse(text); }
};

Json bridgeError(const char* code, const std::string& message) { return Json{{"code", code}, {"message", message}}; }

class BridgeCommands : public WebviewFixture {
 protected:
  // The bridge's feature on the product's context and tables; `mediaStreamAtReady` adds, before it, a plug-in
  // that sets enable-media-stream as each web view becomes ready (WebKitGTK's own default differs by version).
  void buildBridge(bool selfTest, std::optional<bool> mediaStreamAtReady = std::nullopt) {
    webview::Builder builder;
    // Without a value no plug-in is added, and the web view keeps the setting WebKitGTK gives it.
    if (mediaStreamAtReady) {
      webview::Plugin first;
      first.name = "media-stream-at-ready";
      // The value is copied into the closure, which runs when a web view opens, long after this
      // function has returned.
      first.webviewReady = [on = *mediaStreamAtReady](webview::App&, const std::shared_ptr<webview::WebviewLink>& link) {
        webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(link->view), on);
      };
      builder.plugin(std::move(first));
    }
    // Registered after the plug-in above, so the bridge finds the setting already written; in the
    // other order the plug-in would overwrite what the bridge had switched.
    builder = ab::register_with(std::move(builder), selfTest);
    builder.invokeHandler(shell::dispatcher::handle);
    // The closure keeps this fixture's address, so the application must not load pages after the
    // fixture is gone.
    builder.onPageLoad([this](webview::App& app, const webview::WebviewLink& link, webview::PageLoadEvent event) {
      if (event == webview::PageLoadEvent::Started) ab::on_page_load(app);
      if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
    });
    app_ = builder.build(context::build(context::webAssets()));
  }

  // Runs a command through the dispatcher; its task runs on this thread.
  BridgeAnswer call(const std::string& command, InvokeBody body = Json::object(),
                    std::map<std::string, std::string> headers = {}) {
    // Shared with the reply's closure, so the closure has a valid place to write for as long as it
    // exists.
    auto answer = std::make_shared<BridgeAnswer>();
    // A round trip through text gives the values the types a parser gives them. The literal 3 is
    // stored as a signed integer here but parsed as an unsigned one, as it would be in a body sent
    // by a page. Raw bytes are left alone.
    if (auto* json = std::get_if<Json>(&body)) *json = Json::parse(json->dump());
    auto link = std::make_shared<webview::WebviewLink>();
    // The link has a label but no view, so commands can be called before a window is open.
    link->label = "main";
    webview::Invoke invoke{command, std::move(body), std::move(headers), link, app_.get(),
                           webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                             answer->answered = true;
                             answer->ok = kind == webview::ReplyKind::Ok;
                             answer->text = std::move(json);
                           }),
                           {}};
    std::vector<webview::Task> tasks;
    EXPECT_TRUE(shell::dispatcher::dispatch(invoke, [&](webview::Task task) { tasks.push_back(std::move(task)); }));
    // The tasks run only after dispatch has returned, and in the order it handed them over. The
    // answer must be there once they are done; a command that replied later would fail the check
    // below.
    for (auto& task : tasks) task();
    EXPECT_TRUE(answer->answered) << command;
    return *answer;
  }

  void expectFailure(const BridgeAnswer& answer, const Json& error) {
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value(), error) << answer.text;
  }

  static Json openArgs(const std::string& kind, const std::string& id, Json player = nullptr) {
    Json args = {{"kind", kind}, {"id", id}, {"channel", {{"__channel", 4096}}}};
    // A null player is left out altogether, so the command sees a missing key and not a null
    // value.
    if (!player.is_null()) args["player"] = std::move(player);
    return args;
  }

  // Waits until the switch has stored its report for the window that just opened.
  Json mediaStreamOnceReady() {
    auto setting = app_->state<ab::MediaStreamSetting>();
    // The report is stored while the main loop runs, so asking right after open could still give
    // null.
    runUntil([&] { return setting->report().has_value(); });
    return call("audio_bridge_media_stream").value();
  }

  // Reads the live WebKit setting, so a test can compare what the bridge reports with what the
  // view really has.
  bool mediaStreamSettingOf(webview::Window& window) {
    return webkit_settings_get_enable_media_stream(webkit_web_view_get_settings(window.webview->view));
  }
};

TEST_F(BridgeCommands, OutsideASelfTestTheToneKindAndTheSinkAreUnknownAndIdsNeverOpenedCloseQuietly) {
  buildBridge(false);
  // The words are the same as for a kind that does not exist at all, such as nope in the next
  // test.
  expectFailure(call("audio_bridge_sources", Json{{"kind", "selfTest"}}),
                bridgeError("unknown", "no shell audio kind selfTest"));
  expectFailure(call("audio_bridge_open", openArgs("selfTest", "tone")),
                bridgeError("unknown", "no shell audio kind selfTest"));
  expectFailure(call("audio_bridge_self_test_sink"), bridgeError("unknown", "the self-test was not requested"));
  // Closing is quiet for ids that were not opened, so a page may close twice without harm. The
  // last id is 2^64 - 1, which has to be read as a full unsigned 64-bit number.
  for (const auto& [command, key] : {std::pair{"audio_bridge_close", "source"}, std::pair{"audio_bridge_close_tap", "tap"}}) {
    for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{18446744073709551615ull}}) {
      auto answer = call(command, Json{{key, id}});
      EXPECT_TRUE(answer.ok) << command;
      EXPECT_EQ(answer.text, "null") << command;
    }
  }
  // No web view has been made yet.
  auto report = call("audio_bridge_media_stream");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.text, "null");
}

TEST_F(BridgeCommands, ThePlayersFirstChannelIsCheckedBeforeTheKindIsLookedUp) {
  buildBridge(false);
  struct Row {
    Json player;
    Json error;
  };
  // 15 is refused although it is below 16 itself, so the check leaves room for a second channel:
  // 14 takes 14 and 15, while 15 would need 16. 4294967295 is the largest 32-bit number and must
  // not wrap round to 0 and pass. The array row shows that the record may also come as a list of
  // its fields.
  const std::vector<Row> rows = {
      {Json{{"first", 14}}, bridgeError("unknown", "no shell audio kind nope")},
      {Json::array({14}), bridgeError("unknown", "no shell audio kind nope")},
      {Json{{"first", 15}}, bridgeError("invalid", "the player's live inputs are host channels below 16")},
      {Json{{"first", 4294967295u}}, bridgeError("invalid", "the player's live inputs are host channels below 16")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.player.dump());
    // The kind is unknown in all rows, so a complaint about the channel proves that the player was
    // checked first.
    expectFailure(call("audio_bridge_open", openArgs("nope", "x", row.player)), row.error);
  }
  // A record that does not read is the dispatcher's argument error, a text.
  auto unreadable = call("audio_bridge_open", openArgs("nope", "x", Json{{"first", "1"}}));
  EXPECT_FALSE(unreadable.ok);
  ASSERT_TRUE(unreadable.value().is_string()) << unreadable.text;
  // Only the start of the text is compared, as the rest is the reader's own account of the bad
  // value.
  EXPECT_EQ(unreadable.value().get<std::string>().rfind("invalid args `player` for command `audio_bridge_open`", 0), 0u)
      << unreadable.text;
  auto noChannel = call("audio_bridge_open", Json{{"kind", "nope"}, {"id", "x"}});
  EXPECT_EQ(noChannel.value(), "command audio_bridge_open missing required key channel");
}

TEST_F(BridgeCommands, TapsAnswerTheirErrorsAsRecordsAndTheClockOnlyRises) {
  buildBridge(false);
  expectFailure(call("audio_bridge_open_tap", Json{{"channels", 3}}),
                bridgeError("invalid", "a tap has 1 to 2 channels, not 3"));
  auto tap = call("audio_bridge_open_tap", Json{{"channels", 1}});
  ASSERT_TRUE(tap.ok);
  EXPECT_EQ(tap.text, "1");
  std::map<std::string, std::string> headers{{"x-audio-bridge-tap", "1"}, {"x-audio-bridge-heard-at", "10"}};
  // Eight bytes are two mono frames of four-byte floats.
  EXPECT_EQ(call("audio_bridge_tap_push", InvokeBody(Bytes(8, 0)), headers).text, "null");
  // The same push as a JSON list of byte values is accepted too: four values, one frame.
  EXPECT_EQ(call("audio_bridge_tap_push", InvokeBody(Json::array({0, 0, 0, 0})), headers).text, "null");
  // None of these is a list of bytes: 256 is one past the largest byte, "0" is a text, and the
  // last two are not lists.
  for (const Json& body : {Json::array({0, 0, 0, 256}), Json::array({"0"}), Json::object(), Json(7)}) {
    SCOPED_TRACE(body.dump());
    expectFailure(call("audio_bridge_tap_push", InvokeBody(body), headers),
                  bridgeError("invalid", "a tap batch carries raw bytes"));
  }
  // The tap is open and the bytes are good, so the missing header is the one thing left to refuse.
  expectFailure(call("audio_bridge_tap_push", InvokeBody(Bytes(8, 0)), {{"x-audio-bridge-tap", "1"}}),
                bridgeError("invalid", "a tap batch needs a whole number in x-audio-bridge-heard-at"));
  EXPECT_EQ(call("audio_bridge_close_tap", Json{{"tap", 1}}).text, "null");
  // Unlike a second close, a push to a closed tap is an error.
  expectFailure(call("audio_bridge_tap_push", InvokeBody(Bytes(8, 0)), headers),
                bridgeError("closed", "no open tap 1"));

  uint64_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    auto now = call("audio_bridge_clock_now");
    ASSERT_TRUE(now.ok);
    ASSERT_TRUE(now.value().is_number_unsigned()) << now.text;
    // Equal readings are allowed, because two calls may fall within one step of the clock.
    EXPECT_GE(now.value().get<uint64_t>(), previous);
    previous = now.value().get<uint64_t>();
  }
}

TEST_F(BridgeCommands, InASelfTestTheToneIsListedAndOpensAndTheSinkCountsFromZero) {
  buildBridge(true);
  auto listed = call("audio_bridge_sources", Json{{"kind", "selfTest"}});
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(listed.text, R"([{"id":"tone","label":"Self-test tone"}])");
  auto zeros = call("audio_bridge_self_test_sink");
  EXPECT_TRUE(zeros.ok);
  EXPECT_EQ(zeros.value(), (Json{{"batches", 0}, {"frames", 0}, {"peak", 0.0}, {"lastChannels", 0},
                                 {"lastHeardAtMicros", 0}, {"lastTap", 0}}));
  // The prefix stops after the 0 of peak, so it fits whether the number is written as 0 or as 0.0.
  EXPECT_EQ(zeros.text.find("{\"batches\":0,\"frames\":0,\"peak\":0"), 0u) << zeros.text;

  auto opened = call("audio_bridge_open", openArgs("selfTest", "tone", Json{{"first", 0}}));
  EXPECT_TRUE(opened.ok);
  // The source was given number 1, the first in this new application, and the close at the end of
  // the test relies on it.
  EXPECT_EQ(opened.text, R"({"source":1,"channels":2,"sampleRate":48000})");
  // Here the kind is known and the id is not, so the message names the source and not the kind.
  expectFailure(call("audio_bridge_open", openArgs("selfTest", "drone")),
                bridgeError("unknown", "no self-test source drone"));
  EXPECT_EQ(call("audio_bridge_close", Json{{"source", 1}}).text, "null");
}

TEST_F(BridgeCommands, InASelfTestTheSwitchTurnsMediaStreamOnWhenItWasOff) {
  buildBridge(true, false);
  auto& main = open("main", "index.html");
  // atReady is what the bridge found as the view became ready, and turnedOn tells whether it then
  // changed the setting.
  EXPECT_EQ(mediaStreamOnceReady(), (Json{{"atReady", false}, {"turnedOn", true}}));
  // Asking again gives the same report, although the setting is on by now: the report was stored
  // once and is not read anew from the view.
  EXPECT_EQ(call("audio_bridge_media_stream").text, R"({"atReady":false,"turnedOn":true})");
  EXPECT_TRUE(mediaStreamSettingOf(main));
}

TEST_F(BridgeCommands, InASelfTestASettingAlreadyOnIsLeftAsItIs) {
  buildBridge(true, true);
  auto& main = open("main", "index.html");
  // The setting ends up on as in the test before, but turnedOn stays false because there was
  // nothing to change.
  EXPECT_EQ(mediaStreamOnceReady(), (Json{{"atReady", true}, {"turnedOn", false}}));
  EXPECT_TRUE(mediaStreamSettingOf(main));
}

TEST_F(BridgeCommands, OutsideASelfTestTheSettingIsOnlyRead) {
  buildBridge(false, false);
  auto& off = open("main", "index.html");
  EXPECT_EQ(mediaStreamOnceReady(), (Json{{"atReady", false}, {"turnedOn", false}}));
  // Checked on the view itself, since a report of turnedOn false alone would not show that the
  // setting was left off.
  EXPECT_FALSE(mediaStreamSettingOf(off));
}

TEST_F(BridgeCommands, OutsideASelfTestASettingThatIsOnIsReportedOn) {
  buildBridge(false, true);
  open("main", "index.html");
  EXPECT_EQ(mediaStreamOnceReady(), (Json{{"atReady", true}, {"turnedOn", false}}));
}

TEST_F(BridgeCommands, AWebViewOutOfReachLeavesTheReportAsItWas) {
  buildBridge(true);
  auto setting = app_->state<ab::MediaStreamSetting>();
  // Captured because both calls below return without an error to their caller and tell of the
  // missing view only on stderr.
  testing::internal::CaptureStderr();
  // The two calls lack the view at different stages: the first has no web view to run the job
  // with, the second is the job itself, given no view to read settings from. Each writes its own
  // line, in this order.
  ab::media_stream::apply(*app_, nullptr, true, setting);
  ab::media_stream::apply_to_view(nullptr, true, *setting);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "could not reach the webview for enable-media-stream: there is no web view to run the job with\n"
                 "the webview has no WebKitGTK settings to read enable-media-stream from\n");
  // A failure must leave the report empty; a stored false would claim that a setting had been
  // read.
  EXPECT_EQ(setting->report(), std::nullopt);
  EXPECT_EQ(call("audio_bridge_media_stream").text, "null");
}

TEST_F(BridgeCommands, APageHearsTheToneAndFeedsATapThatTheSinkCounts) {
  buildBridge(true);
  auto& main = open("main", "index.html");
  // A batch starts with 16 bytes, four little-endian 32-bit numbers: channels, frames, dropped and
  // batch number. The first channel's floats follow, then the second's. With 480 frames the second
  // channel begins at byte 16 + 480 * 4 = 1936.
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const got = [];
    let settle;
    const settled = new Promise((resolve) => (settle = resolve));
    const tone = new ipc.Channel((bytes) => {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const channels = view.getUint32(0, true);
      const frames = view.getUint32(4, true);
      const first = view.getFloat32(16, true);
      // The same frame of the second channel.
      const second = view.getFloat32(16 + frames * 4, true);
      got.push({ length: bytes.byteLength, channels, frames, dropped: view.getUint32(8, true),
                 batch: view.getUint32(12, true), first, same: first === second });
      if (got.length >= 5) settle();
    });
    const opened = await ipc.invoke('audio_bridge_open', { kind: 'selfTest', id: 'tone', channel: tone });
    await settled;
    await ipc.invoke('audio_bridge_close', { source: opened.source });

    const tap = await ipc.invoke('audio_bridge_open_tap', { channels: 2 });
    const samples = new Float32Array(2 * 100);
    samples[3] = -0.75;
    samples[150] = 0.25;
    await ipc.invoke('audio_bridge_tap_push', new Uint8Array(samples.buffer),
                     { headers: { 'x-audio-bridge-tap': String(tap), 'x-audio-bridge-heard-at': '4321' } });
    const refused = await ipc.invoke('audio_bridge_tap_push', [0, 0, 0, 256],
                     { headers: { 'x-audio-bridge-tap': String(tap), 'x-audio-bridge-heard-at': '1' } })
        .catch((e) => e);
    const sink = await ipc.invoke('audio_bridge_self_test_sink');
    return { opened, got, tap, refused, sink };
  )");
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["opened"], (Json{{"source", 1}, {"channels", 2}, {"sampleRate", 48000}}));
  const auto& got = result["got"];
  // At least five, because more batches may arrive between the fifth and the close.
  ASSERT_GE(got.size(), 5u) << result.dump();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // The header plus two channels of 480 four-byte floats: 16 + 3840 = 3856 bytes.
    EXPECT_EQ(got[i]["length"], 16 + 2 * 480 * 4);
    EXPECT_EQ(got[i]["channels"], 2);
    EXPECT_EQ(got[i]["frames"], 480);
    EXPECT_EQ(got[i]["dropped"], 0);
    // Numbers that run from 0 without a gap, together with dropped at 0, show that no batch was
    // lost or came out of order.
    EXPECT_EQ(got[i]["batch"], i);
    EXPECT_EQ(got[i]["same"], true);
  }
  EXPECT_EQ(got[0]["first"], 0);
  // Sources and taps draw their numbers from one count: the tone was 1, so the tap is 2, whereas a
  // tap opened first gets 1.
  EXPECT_EQ(result["tap"], 2);
  EXPECT_EQ(result["refused"], bridgeError("invalid", "a tap batch carries raw bytes"));
  // The 200 floats make 100 frames of two channels, and the peak is a magnitude: -0.75 counts as
  // 0.75 and beats 0.25. The refused push left no trace, since batches is still 1 and the heard-at
  // time is 4321, not 1.
  EXPECT_EQ(result["sink"], (Json{{"batches", 1}, {"frames", 100}, {"peak", 0.75}, {"lastChannels", 2},
                                  {"lastHeardAtMicros", 4321}, {"lastTap", 2}}));
}

// A tap batch in the array form, past the count of values a JSON body may hold: the tap's own refusal,
// not the body reader's.
TEST_F(BridgeCommands, AnOversizedTapBatchAsAnArrayIsRefusedInTheTapsWords) {
  buildBridge(false);
  auto& main = open("main", "index.html");
  // 4 * 75000 values are the bytes of 75000 mono frames, far over the limit of 480. The second
  // push holds exactly 480 frames, 1920 values, and shows that the limit itself is allowed.
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const tap = await ipc.invoke('audio_bridge_open_tap', { channels: 1 });
    const headers = { 'x-audio-bridge-tap': String(tap), 'x-audio-bridge-heard-at': '1' };
    const tooMany = await ipc.invoke('audio_bridge_tap_push', new Array(4 * 75000).fill(0), { headers })
        .catch((e) => e);
    const most = await ipc.invoke('audio_bridge_tap_push', new Array(4 * 480).fill(0), { headers })
        .catch((e) => e);
    return { tooMany, most };
  )");
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["tooMany"], bridgeError("invalid", "a tap batch holds at most 480 frames, not 75000"));
  // null is what a successful push answers; a refusal would have put the caught error record here.
  EXPECT_EQ(result["most"], nullptr);
}

TEST_F(BridgeCommands, AToneLeftOpenAfterItsWindowWentWritesOneLineAndItsCountAtTheClose) {
  buildBridge(true);
  auto& main = open("main", "index.html");
  open("other", "index.html");  // keeps the application running once the main window went
  // The script returns with the tone still open, so the source outlives the page that holds its
  // channel.
  auto opened = page(main, R"(
    const ipc = await import('./ipc.js');
    const tone = new ipc.Channel(() => {});
    return await ipc.invoke('audio_bridge_open', { kind: 'selfTest', id: 'tone', channel: tone });
  )");
  ASSERT_TRUE(opened.contains("source")) << opened.dump();
  testing::internal::CaptureStderr();
  gtk_widget_destroy(main.window);
  // Ten seconds of batches (100 a second) that have nowhere to go.
  const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  // The main loop has to keep turning during the wait, as a plain sleep would stop everything that
  // runs on this thread.
  runUntil([&] { return g_get_monotonic_time() >= until; });
  const std::string whileOpen = testing::internal::GetCapturedStderr();
  // One line for the whole ten seconds: the first failure is written, and the later ones are just
  // counted.
  EXPECT_EQ(whileOpen, "a shell audio batch could not reach the webview: the page that opened its channel is gone\n");

  // A second capture, because reading the first one ended it; this keeps the line written at the
  // close apart from the one before.
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("audio_bridge_close", Json{{"source", opened["source"]}}).text, "null");
  const std::string atClose = testing::internal::GetCapturedStderr();
  std::smatch count;
  ASSERT_TRUE(std::regex_match(atClose, count, std::regex("a shell audio batch could not reach the webview: the page "
                                                          "that opened its channel is gone \\(([0-9]+) times in all\\)\n")))
      << atClose;
  // Ten seconds at 100 batches a second would be about 1000; 750 leaves room for a slow machine
  // and still shows that the tone kept running.
  EXPECT_GE(std::stoi(count[1]), 750) << "the tone did not go on sending";
  std::cerr << "tone left open 10 s: one line, then " << count[1] << " batches counted at the close\n";
}

}  // namespace
}  // namespace tavrin::shell_test
