// The hub inside the assembled shell: its commands through the dispatcher, its page-load cleanup, and a page
// in a real web view that opens a scripted source and acknowledges its byte frames.
#include <gtk/gtk.h>

#include <thread>

#include "WebviewFixture.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"
#include "frames/commands.h"
#include "frames/registry.h"
#include "lib.h"
#include "support/FakeKinds.h"
#include "window.h"

namespace tavrin::shell_test {
namespace {

namespace frames = shell::frames;
using frames::testing::ScriptedKind;

// A source that writes 2 × 2 frames from its own thread until it is closed, and reports its end twice along
// the way, as a flaky device might.
class PatternKind : public frames::SourceKind {
 public:
  // Sources hold a reference to this counter, so the kind has to outlive the sources it opened.
  std::atomic<int> closes{0};

  // No reason means the kind is available.
  frames::Availability availability() override { return std::nullopt; }
  std::vector<frames::SourceEntry> sources() override { return {{"pattern", "Pattern"}}; }
  // Ignores the requested id, size and rate: the frames are 2 × 2 whatever the page asks for. The
  // thread starts before the source is returned, so a frame can be written while the open is still
  // under way.
  frames::Result<frames::OwnedSource> open_watched(const std::string&, uint32_t, uint32_t, uint32_t,
                                                   frames::FrameCallback write, frames::EndWatch ended) override {
    class Source : public frames::OpenSource {
     public:
      Source(std::unique_ptr<frames::Producer> producer, std::atomic<int>& closes)
          : producer_(std::move(producer)), closes_(closes) {}
      // The producer is stopped first, so a count of one means that its close() has already
      // returned.
      void close() override {
        producer_->close();
        closes_++;
      }

     private:
      std::unique_ptr<frames::Producer> producer_;
      std::atomic<int>& closes_;
    };
    // Both callbacks are captured by copy because the thread goes on using them after this method
    // has returned.
    auto producer = frames::Producer::start([write, ended](const std::atomic<bool>& running) {
      for (uint32_t i = 0; running.load(); ++i) {
        write(frames::testing::solid_frame(2, 2, static_cast<uint8_t>(i)));
        // Passes 20 and 21 come roughly 100 ms after the start and 5 ms apart. Frames keep flowing
        // afterwards, so an end report does not stop this source.
        if (i == 20 || i == 21) ended(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    return frames::OwnedSource(std::make_unique<Source>(std::move(producer), closes));
  }
};

// A call made as the framework makes it, with the raw JSON text of the answer.
struct DispatchedCall {
  // Tells a reply that never came from one that came as an error; `ok` is false in both cases.
  bool answered = false;
  bool ok = false;
  // Still JSON, so a string answer keeps its quotes and an empty answer reads "null".
  std::string text;
};

// Builds the whole shell around player hooks that only write to a journal, then calls commands as
// a page would. Tests compare the complete journal, so both a missing call and a wrong order show.
class FramesShell : public WebviewFixture {
 protected:
  std::vector<std::string> journal;  // the player hooks' calls, main thread and test thread only
  std::mutex journalMutex;

  void note(std::string what) {
    std::lock_guard lock(journalMutex);
    journal.push_back(std::move(what));
  }
  // Hands out a copy, so the comparison runs without the lock.
  std::vector<std::string> noted() {
    std::lock_guard lock(journalMutex);
    return journal;
  }

  // Returns once the main window has loaded and its first cleanup has been checked and cleared
  // from the journal. Tests that replace a built-in kind must register theirs after this call,
  // since start-up registers its own under the same name.
  webview::Window& openShell() {
    webview::Builder builder;
    // Managed first, so that the hub's registration keeps these recording stand-ins.
    auto hooks = std::make_shared<frames::PlayerHooks>();
    hooks->route = [this](webview::App&, uint32_t slot, shell::player::media::SourceKind kind) {
      note(std::string("route ") + kind.name() + " " + std::to_string(slot));
      frames::PlayerRoute route;
      // False means that no player took the frame, so it goes on to the page.
      route.deliver = [](const frames::Frame&) { return false; };
      route.stop = [this, slot] { note("route stop " + std::to_string(slot)); };
      return route;
    };
    hooks->stop_every = [this](webview::App&) { note("player publications stopped"); };
    builder.manage(hooks);
    builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
      if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
    });
    app_ = shell::assemble(std::move(builder)).build(context::build(context::webAssets()));
    EXPECT_EQ(shell::window::create_main_window(*app_), std::nullopt);
    waitForLoads("main", 1);
    // The first page load's cleanup ran too; the tests look at what follows.
    EXPECT_EQ(noted(), std::vector<std::string>{"player publications stopped"});
    // Locked only now: noted() above takes the same mutex, which is not recursive.
    std::lock_guard lock(journalMutex);
    journal.clear();
    return *app_->window("main");
  }

  // Runs a command through the dispatcher; its task runs on this thread.
  DispatchedCall call(const std::string& command, const Json& args) {
    // Shared with the reply closure, which may be kept longer than this call lasts.
    auto answer = std::make_shared<DispatchedCall>();
    auto link = std::make_shared<webview::WebviewLink>();
    link->label = "main";
    webview::Invoke invoke{command, Json::parse(args.dump()), {}, link, app_.get(),
                           webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                             answer->answered = true;
                             answer->ok = kind == webview::ReplyKind::Ok;
                             answer->text = std::move(json);
                           }),
                           {}};
    // Tasks are collected during the dispatch and run after it returns, so the answer is expected
    // to be there before the check below.
    std::vector<webview::Task> tasks;
    EXPECT_TRUE(shell::dispatcher::dispatch(invoke, [&](webview::Task task) { tasks.push_back(std::move(task)); }));
    for (auto& task : tasks) task();
    EXPECT_TRUE(answer->answered) << command;
    return *answer;
  }

  // Arguments for a 64 × 48 open, with channel 1 for the end and channel 2 for the frames. A null
  // `player` leaves the key out instead of sending a JSON null.
  static Json openArgs(const std::string& kind, Json player = nullptr) {
    Json args = {{"kind", kind}, {"id", ""}, {"width", 64}, {"height", 48}, {"framesPerSecond", 30},
                 {"ended", {{"__channel", 1}}}, {"channel", {{"__channel", 2}}}};
    if (!player.is_null()) args["player"] = std::move(player);
    return args;
  }

  void expectError(const DispatchedCall& answer, const std::string& message) {
    EXPECT_FALSE(answer.ok);
    // An error arrives as a JSON string, so the expected message is quoted and escaped the same
    // way.
    EXPECT_EQ(answer.text, Json(message).dump());
  }
};

// Nothing is registered by the test itself. The kinds are listed by name in byte order, which is
// what makes the fixed indexes below hold.
TEST_F(FramesShell, KindsAnswerWhatStartUpRegistered) {
  openShell();
  auto kinds = call("frames_kinds", Json::object());
  EXPECT_TRUE(kinds.ok);
  // Start-up registers capture's two kinds and, with the preview on (the default), NDI's, which waits behind
  // its switch; the screen's availability depends on PipeWire being installed.
  const Json parsed = Json::parse(kinds.text);
  ASSERT_EQ(parsed["kinds"].size(), 3u);
  EXPECT_EQ(parsed["kinds"][0], Json::parse(R"({"name":"camera","supported":true})"));
  EXPECT_EQ(parsed["kinds"][1], Json::parse(R"({"name":"ndi","reason":"off","supported":false})"));
  EXPECT_EQ(parsed["kinds"][2]["name"], "screen");
  EXPECT_EQ(parsed["targets"], Json::parse(R"([{"name":"ndi","reason":"off","supported":false}])"));
}

// A call with both a wrong kind and a bad slot shows which check comes first: "Camera" with slot
// 16 gets the kind's error, "camera" with slot 16 the slot's.
TEST_F(FramesShell, CommandsMatchKindsByExactBytesAndCheckTheSlotAfterTheKind) {
  auto kind = std::make_shared<ScriptedKind>();
  kind->listed = {{"b", "Second"}, {"a", "First"}};
  openShell();
  frames::Registry::process().add_source_kind("camera", kind);  // after start-up registered the real one

  auto listed = call("frames_sources", {{"kind", "camera"}});
  // The kind's own order is kept: "b" stays ahead of "a".
  EXPECT_EQ(listed.text, R"([{"id":"b","label":"Second"},{"id":"a","label":"First"}])");
  expectError(call("frames_sources", {{"kind", "Camera"}}), "no frame source kind Camera");
  expectError(call("frames_open", openArgs("Camera", {{"kind", "camera"}, {"slot", 16}})),
              "no frame source kind Camera");
  expectError(call("frames_open", openArgs("camera", {{"kind", "camera"}, {"slot", 16}})),
              "a live source's slot is below 16");
  // Neither refused call reached the kind.
  EXPECT_EQ(kind->opens, 0);

  // The player's kind differs from the opened one on purpose: the journal must say "screen", the
  // kind given for the player. Slot 15 is the highest accepted.
  auto routed = call("frames_open", openArgs("camera", {{"kind", "screen"}, {"slot", 15}}));
  EXPECT_TRUE(routed.ok);
  // Connection 1, so the refused opens before it took no id.
  EXPECT_EQ(routed.text, R"({"connection":1,"inbound":"channel"})");
  auto shared = openArgs("camera");
  shared["sharedBuffer"] = "frames";
  // Naming a shared buffer does not change the answer here: frames still come over the channel.
  EXPECT_EQ(call("frames_open", shared).text, R"({"connection":2,"inbound":"channel"})");
  EXPECT_EQ(call("frames_ack", {{"connection", 2}}).text, R"({"replaced":0})");

  EXPECT_EQ(call("frames_close", {{"connection", 1}}).text, "null");
  // Closing an id that is already gone is no error, unlike acknowledging it.
  EXPECT_EQ(call("frames_close", {{"connection", 1}}).text, "null");
  expectError(call("frames_ack", {{"connection", 1}}), "no open frame source 1");
  // Two closes, yet the route is stopped once. Connection 2 had no player and leaves no note.
  EXPECT_EQ(noted(), (std::vector<std::string>{"route screen 15", "route stop 15"}));
}

// Opens a source with a player route, then plays the start of a new page load and checks the order
// of the cleanup.
TEST_F(FramesShell, APageLoadClosesThePreviousPagesSourcesAfterThePlayersPublicationsAndIdsKeepRising) {
  auto kind = std::make_shared<ScriptedKind>();
  kind->log->on_close = [this] { note("source closed"); };
  openShell();
  frames::Registry::process().add_source_kind("camera", kind);  // after start-up registered the real one
  ASSERT_TRUE(call("frames_open", openArgs("camera", {{"kind", "camera"}, {"slot", 3}})).ok);

  // Calls the shell's hook directly, so no real page has to load and the cleanup is done when it
  // returns.
  shell::page_load::on_page_load(*app_, webview::PageLoadEvent::Started);

  // The first entry comes from the open, the other three from the cleanup.
  EXPECT_EQ(noted(), (std::vector<std::string>{"route camera 3", "player publications stopped", "source closed",
                                               "route stop 3"}));
  expectError(call("frames_ack", {{"connection", 1}}), "no open frame source 1");
  // The id goes on to 2. Were 1 given again, a late acknowledgement from the old page could hit
  // the new page's source.
  EXPECT_EQ(call("frames_open", openArgs("camera")).text, R"({"connection":2,"inbound":"channel"})");
}

// The whole way from a source's thread to page script and back, with a source that keeps producing
// while the page acknowledges.
TEST_F(FramesShell, APageGetsTheFramesOfAScriptedSourceAsRawBytesAndAcknowledgesThem) {
  auto kind = std::make_shared<PatternKind>();
  auto& main = openShell();
  frames::Registry::process().add_source_kind("pattern", kind);
  // The script settles once at least three frames and one end report have arrived, whichever comes
  // last. It takes the connection from byte 28 of the frame, so it can acknowledge without waiting
  // for the answer to frames_open. After closing it acknowledges once more to collect the error.
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const got = [];
    const ended = [];
    let acks = 0;
    let settle;
    const settled = new Promise((resolve) => (settle = resolve));
    const check = () => { if (got.length >= 3 && ended.length >= 1) settle(); };
    const frames = new ipc.Channel(async (bytes) => {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      got.push({
        length: bytes.length,
        magic: String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]),
        version: bytes[4],
        width: view.getUint32(8, true),
        height: view.getUint32(12, true),
        number: view.getUint32(24, true),
        connection: view.getUint32(28, true),
      });
      await ipc.invoke('frames_ack', { connection: view.getUint32(28, true) });
      acks++;
      check();
    });
    const endChannel = new ipc.Channel((value) => { ended.push(value); check(); });
    const opened = await ipc.invoke('frames_open', {
      kind: 'pattern', id: 'pattern', width: 2, height: 2, framesPerSecond: 60,
      ended: endChannel, channel: frames,
    });
    await settled;
    await ipc.invoke('frames_close', { connection: opened.connection });
    const late = await ipc.invoke('frames_ack', { connection: opened.connection }).catch((e) => e);
    return { opened, got, ended, late };
  )");
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["opened"], (Json{{"connection", 1}, {"inbound", "channel"}}));
  const auto& got = result["got"];
  // A lower bound, since the end is reported only at pass 20 and more frames may arrive by then.
  ASSERT_GE(got.size(), 3u) << result.dump();
  // Signed and below zero, so that frame number 0 passes the first comparison.
  int64_t previous = -1;
  for (const auto& frame : got) {
    // 32 bytes of header and 2 × 2 × 4 = 16 bytes of pixels.
    EXPECT_EQ(frame["length"], 48);
    EXPECT_EQ(frame["magic"], "TVFR");
    EXPECT_EQ(frame["version"], 1);
    EXPECT_EQ(frame["width"], 2);
    EXPECT_EQ(frame["height"], 2);
    EXPECT_EQ(frame["connection"], 1);
    // Numbers rise; frames replaced while one was in flight leave gaps.
    EXPECT_GT(frame["number"].get<int64_t>(), previous);
    previous = frame["number"].get<int64_t>();
  }
  // The source reported its end twice; the page is told once.
  EXPECT_EQ(result["ended"], Json::array({true}));
  EXPECT_EQ(result["late"], "no open frame source 1");
  // The page's own frames_close is what closed it, and just once.
  EXPECT_EQ(kind->closes, 1);
}

}  // namespace
}  // namespace tavrin::shell_test
