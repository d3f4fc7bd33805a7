/*
 * Runs commands from script in a real WebKit view and compares what the page gets back. In most
 * tests call() builds the script and page() runs it in a window and returns its result as JSON;
 * others write their own script to reach channels, events, frames and workers. Where a call must
 * be refused, the counters in state_ show whether the command ran, which the page's answer alone
 * cannot always tell. Main is opened after the test app is built, and some tests then add a window
 * or load another page.
 */
#include <webkit2/webkit2.h>

#include "WebviewFixture.h"

namespace tavrin::shell_test {
namespace {

// Calls a command from the page; answers {"ok": value} or {"error": value}.
constexpr const char* kCall = R"(
  const { invoke } = await import('/ipc.js');
  try { return { ok: await invoke(command, args, options) }; } catch (error) { return { error: String(error) === '[object Object]' ? error : String(error) }; }
)";

// args and options are pasted in as JavaScript source, not as JSON, so a caller can pass new
// Uint8Array(...) or unquoted keys. The command name is dumped as JSON to get its quotes and
// escapes.
std::string call(const std::string& command, const std::string& args, const std::string& options = "{}") {
  return "const command = " + Json(command).dump() + "; const args = " + args + "; const options = " + options + ";" +
         kCall;
}

class Ipc : public WebviewFixture {
 protected:
  void SetUp() override {
    WebviewFixture::SetUp();
    buildTestApp();
    // open() returns a reference, and the pointer kept here does not own the window.
    main_ = &open("main", "test.html");
  }
  webview::Window* main_ = nullptr;
};

TEST_F(Ipc, SyncAndAsyncCommandsAnswer) {
  EXPECT_EQ(page(*main_, call("echo_sync", R"({text: 'hi ✓'})")),
            Json::parse(R"({"ok": {"text": "hi ✓", "window": "main", "onMain": true}})"));
  // The total, 4000000006, still fits an unsigned 32-bit number but not a signed one. onMain shows
  // that this command ran off the main thread, unlike echo_sync.
  EXPECT_EQ(page(*main_, call("sum_async", R"({values: [1, 2, 3, 4000000000]})")),
            Json::parse(R"({"ok": {"sum": 4000000006, "onMain": false}})"));
  EXPECT_EQ(page(*main_, call("plugin:probe|ping", "{}")), Json::parse(R"({"ok": "pong"})"));
}

TEST_F(Ipc, RawBodyAndByteArrayGiveTheSameBytes) {
  auto raw = page(*main_, call("body_digest", "new Uint8Array([0, 128, 255])", R"({headers: {'X-Test-Tag': 'raw'}})"));
  auto array = page(*main_, call("body_digest", "[0, 128, 255]", R"({headers: {'X-Test-Tag': 'raw'}})"));
  EXPECT_EQ(raw, Json::parse(R"({"ok": {"bytes": [0, 128, 255], "tag": "raw"}})"));
  EXPECT_EQ(raw, array);
  // No options are passed here, so the header is absent and tag is null.
  EXPECT_EQ(page(*main_, call("body_digest", "new Uint8Array(0)")), Json::parse(R"({"ok": {"bytes": [], "tag": null}})"));
  EXPECT_EQ(page(*main_, call("body_digest", "[]")), Json::parse(R"({"ok": {"bytes": [], "tag": null}})"));
  // A frame-sized raw body arrives whole.
  auto large = page(*main_, call("body_digest", "new Uint8Array(8 * 1024 * 1024).map((_, i) => i % 251)"));
  uint64_t sum = 0;
  // Repeats the page's rule for the bytes: byte 250 is 250 and byte 251 is 0 again. For this body
  // the command answers with size and sum instead of listing the bytes.
  for (uint64_t i = 0; i < 8 * 1024 * 1024; ++i) sum += i % 251;
  EXPECT_EQ(large, (Json{{"ok", {{"size", 8 * 1024 * 1024}, {"sum", sum}}}}));
  // Kinds of body that also give no bytes in the BodyBytes rows: values out of range, fractions,
  // texts, nested lists and bodies that are not arrays.
  for (const char* refused : {"[256]", "[-1]", "[1.5]", "['7']", "{}", "null", "'text'", "[[1]]"}) {
    EXPECT_EQ(page(*main_, call("body_digest", refused)), Json::parse(R"({"error": "a test body carries raw bytes"})"))
        << refused;
  }
}

TEST_F(Ipc, ChannelMessagesArriveInOrder) {
  // The answer to invoke and the channel's messages are awaited separately, so the test does not
  // depend on which comes last. Both kinds of message go into one list, which checks their order
  // relative to each other too.
  auto result = page(*main_, R"(
    const { invoke, Channel } = await import('/ipc.js');
    const seen = [];
    let finish;
    const all = new Promise((resolve) => { finish = resolve; });
    const channel = new Channel((message) => {
      seen.push(message instanceof Uint8Array ? 'b' + Array.from(message).join('.') : 'j' + message.index);
      if (seen.length === 300) finish();
    });
    const answer = await invoke('stream', { onMessage: channel, count: 300 });
    await all;
    return { answer, seen };
  )");
  ASSERT_EQ(result["answer"], 300);
  std::vector<std::string> expected;
  // Even messages are JSON with their index, odd ones are two raw bytes. Message 3 reads "b3.252";
  // message 257 wraps around to "b1.254", since 257 & 0xff is 1 and -2 & 0xff is 254.
  for (int i = 0; i < 300; ++i) {
    expected.push_back(i % 2 == 0 ? "j" + std::to_string(i)
                                  : "b" + std::to_string(i & 0xff) + "." + std::to_string((255 - i) & 0xff));
  }
  EXPECT_EQ(result["seen"], Json(expected));
}

TEST_F(Ipc, RefusalsCarryTheExactTexts) {
  EXPECT_EQ(page(*main_, call("forbidden", "{}")), Json::parse(R"({"error": "Command forbidden not allowed by ACL"})"));
  // Shows that the refusal came before the command ran, not from inside it.
  EXPECT_EQ(state_->callsOf("forbidden"), 0);
  // Names match exactly: neither a different case nor a shortened name finds echo_sync.
  EXPECT_EQ(page(*main_, call("Echo_sync", "{}")), Json::parse(R"({"error": "Command Echo_sync not found"})"));
  EXPECT_EQ(page(*main_, call("echo_syn", "{}")), Json::parse(R"({"error": "Command echo_syn not found"})"));
  EXPECT_EQ(page(*main_, call("echo_sync", "{}")),
            Json::parse(R"({"error": "command echo_sync missing required key text"})"));
  EXPECT_EQ(page(*main_, call("echo_sync", "{text: 5}")),
            Json::parse(R"({"error": "invalid args `text` for command `echo_sync`: expected a text, got the number 5"})"));
  EXPECT_EQ(page(*main_, call("sum_async", "{}")),
            Json::parse(R"({"error": "command sum_async missing required key values"})"));
  // An error record reaches the page as an object, which kCall passes on whole because String()
  // would reduce it to '[object Object]'.
  EXPECT_EQ(page(*main_, call("fail_record", "{}")),
            Json::parse(R"({"error": {"code": "closed", "message": "no socket 4"}})"));
}

TEST_F(Ipc, OnlyTheMainWindowMayCall) {
  // Loads the same page as main, so the window is what differs between the refused call and the
  // one that works.
  auto& other = open("other", "test.html");
  EXPECT_EQ(page(other, call("echo_sync", "{text: 'x'}")),
            Json::parse(R"({"error": "Command echo_sync not allowed by ACL"})"));
  EXPECT_EQ(state_->callsOf("echo_sync"), 0);
  EXPECT_EQ(page(*main_, call("echo_sync", "{text: 'x'}"))["ok"]["window"], "main");
  EXPECT_EQ(state_->callsOf("echo_sync"), 1);
}

TEST_F(Ipc, APageOfAnotherOriginCannotCall) {
  // The last argument sets the base address, and with it the origin of the page. The HTML is
  // passed in directly, so no server has to listen there.
  webkit_web_view_load_html(main_->webview->view, "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
  // The load made in SetUp counts as the first, so the new page is the second.
  waitForLoads("main", 2);
  auto result = page(*main_, R"(
    try {
      const response = await fetch('app://localhost/__ipc/echo_sync', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"text":"x"}' });
      return { status: response.status, body: await response.text() };
    } catch (error) {
      return { failed: String(error) };
    }
  )");
  // Passes if fetch throws as well as if it returns a status other than 200.
  EXPECT_FALSE(result.contains("status") && result["status"] == 200) << result.dump();
  // A simple request is not held back by the web view: only the access check stops it.
  auto simple = page(*main_, R"(
    try {
      await fetch('app://localhost/__ipc/echo_sync', {
        method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'application/json' }, body: '{"text":"x"}' });
      return 'sent';
    } catch (error) {
      return String(error);
    }
  )");
  // A no-cors fetch resolves without showing the page the response, so "sent" says that the
  // request went out and the counter says whether the command ran.
  EXPECT_EQ(simple, "sent");
  EXPECT_EQ(state_->callsOf("echo_sync"), 0);
}

// A no-cors POST is a simple request that WebKit lets through from any origin with neither Origin nor a
// telling Referer, so the sandboxed frame's call does reach the command path: the access check must
// still refuse it.
TEST_F(Ipc, OwnFramesAndWorkersCallWhileSandboxedFramesCannot) {
  // A srcdoc frame and a blob worker take over the origin of the page that makes them. A frame
  // with sandbox="allow-scripts" alone gets an opaque origin instead. The listener is added before
  // the frame, so its message cannot be missed, and the tag tells the frames apart.
  auto result = page(*main_, R"(
    const callIn = (tag, mode) => `fetch('app://localhost/__ipc/echo_sync', { method: 'POST', mode: '${mode}',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ text: '${tag}' }) })
      .then(async (r) => ({ status: r.status, body: await r.text() }), (e) => ({ failed: String(e) }))`;
    const fromFrame = (tag, sandbox) => new Promise((resolve) => {
      const listener = (event) => {
        if (event.data && event.data.tag === tag) { window.removeEventListener('message', listener); resolve(event.data.result); }
      };
      window.addEventListener('message', listener);
      const frame = document.createElement('iframe');
      if (sandbox) frame.setAttribute('sandbox', 'allow-scripts');
      frame.srcdoc = `<script>${callIn(tag, sandbox ? 'no-cors' : 'cors')}.then((result) => parent.postMessage({ tag: '${tag}', result }, '*'));</` + `script>`;
      document.body.appendChild(frame);
    });
    const fromWorker = (tag) => new Promise((resolve) => {
      const url = URL.createObjectURL(new Blob([`${callIn(tag, 'cors')}.then((result) => postMessage(result));`],
                                                { type: 'text/javascript' }));
      const worker = new Worker(url);
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = (event) => resolve({ failed: String(event.message) });
    });
    return { srcdoc: await fromFrame('srcdoc', false), worker: await fromWorker('worker'),
             sandboxed: await fromFrame('sandboxed', true) };
  )");
  for (const char* own : {"srcdoc", "worker"}) {
    ASSERT_EQ(result[own]["status"], 200) << own << " " << result.dump();
    // The command echoes the tag it was sent, which ties the answer to its sender.
    EXPECT_EQ(Json::parse(result[own]["body"].get<std::string>())["text"], own);
  }
  // An opaque response reads as status 0 whatever was answered, so the count below carries the
  // proof.
  EXPECT_NE(result["sandboxed"]["status"], 200) << result.dump();
  // The sandboxed call arrived (its answer is opaque to the frame) and did not run.
  EXPECT_FALSE(result["sandboxed"].contains("failed")) << result.dump();
  // One run for the srcdoc frame and one for the worker; a third would be the sandboxed frame's.
  EXPECT_EQ(state_->callsOf("echo_sync"), 2) << result.dump();
}

TEST_F(Ipc, AppEventsReachListeners) {
  // Both listeners are in place before emit_event is called, so the event cannot arrive too early
  // for them. The second one throws, and the first must still get the event.
  auto result = page(*main_, R"(
    const { invoke, listen } = await import('/ipc.js');
    const first = new Promise((resolve) => listen('test://event', (event) => resolve(event)));
    const unlisten = listen('test://event', () => { throw new Error('a failing listener does not stop others'); });
    await invoke('emit_event', { payload: { ports: ['a', 'b'] } });
    const event = await first;
    unlisten();
    return event;
  )");
  EXPECT_EQ(result, Json::parse(R"({"event": "test://event", "payload": {"ports": ["a", "b"]}})"));
}

TEST_F(Ipc, ChannelsOfAnEarlierPageFallSilent) {
  // The script awaits hold_channel, so the command has answered by the time page() returns and the
  // channel can be picked up below.
  page(*main_, R"(
    const { invoke, Channel } = await import('/ipc.js');
    await invoke('hold_channel', { onMessage: new Channel() });
  )");
  std::optional<webview::Channel> held;
  {
    // Commands may run on another thread, so the channel is copied out under the lock and the copy
    // is used afterwards.
    std::lock_guard lock(state_->mutex);
    held = state_->held;
  }
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->isOpen());
  // Replaces the page but keeps the window and its view, so the channel has to close because of
  // the new page alone.
  webkit_web_view_reload(main_->webview->view);
  waitForLoads("main", 2);
  EXPECT_FALSE(held->isOpen());
  // Sending on a closed channel reports false.
  EXPECT_FALSE(held->send({{"late", true}}));
}

}  // namespace
}  // namespace tavrin::shell_test
