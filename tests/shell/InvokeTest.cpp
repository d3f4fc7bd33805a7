/*
 * Checks how a command call is read and answered, without opening a web view. Most tests build an
 * Invoke by hand with callWith, read arguments, headers or channels from it, and compare the text
 * of a refusal caught by refusalOf. The Reply tests look at the other direction: that one answer
 * gets out, in which form, and on which thread, with Sunk collecting answers that may arrive from
 * another thread. The rest covers turning bodies into bytes and keeping shared state by type.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "webview/App.h"
#include "webview/Body.h"
#include "webview/Invoke.h"
#include "webview/State.h"

namespace tavrin::webview {
namespace {

// One body and the bytes expected from it. A nullopt means the body is refused, which is not the
// same as an empty list of bytes.
struct BodyCase {
  const char* name;
  InvokeBody body;
  std::optional<Bytes> bytes;
};

class BodyBytes : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyBytes, RawBodiesAndByteArraysOnly) { EXPECT_EQ(bodyBytes(GetParam().body), GetParam().bytes); }

// 1.0 and 1e2 are whole in value but are refused like 1.5, because of how they are written. The
// lambda at the end makes the row's name part of the test's name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyBytes,
    testing::Values(BodyCase{"Raw", Bytes{0, 128, 255}, Bytes{0, 128, 255}},
                    BodyCase{"RawEmpty", Bytes{}, Bytes{}},
                    BodyCase{"Array", Json::parse("[0,128,255]"), Bytes{0, 128, 255}},
                    BodyCase{"EmptyArray", Json::parse("[]"), Bytes{}},
                    BodyCase{"TooLarge", Json::parse("[1,256]"), std::nullopt},
                    BodyCase{"Negative", Json::parse("[-1]"), std::nullopt},
                    BodyCase{"Fraction", Json::parse("[1.5]"), std::nullopt},
                    BodyCase{"WholeFraction", Json::parse("[1.0]"), std::nullopt},
                    BodyCase{"Exponent", Json::parse("[1e2]"), std::nullopt},
                    BodyCase{"Text", Json::parse("[\"7\"]"), std::nullopt},
                    BodyCase{"Nested", Json::parse("[[1]]"), std::nullopt},
                    BodyCase{"Object", Json::parse("{\"0\":1}"), std::nullopt},
                    BodyCase{"Null", Json(nullptr), std::nullopt}, BodyCase{"Number", Json(7), std::nullopt},
                    BodyCase{"String", Json("abc"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The vector behind replies must outlive the call, because a Reply that is destroyed unanswered
// still writes to it. With a null pointer the answers are dropped.
Invoke callWith(const char* command, Json args, std::vector<std::string>* replies = nullptr) {
  Invoke call{command, std::move(args), {}, std::make_shared<WebviewLink>(), nullptr,
              Reply([replies](ReplyKind kind, std::string json) {
                if (replies) replies->push_back((kind == ReplyKind::Ok ? "ok " : "error ") + json);
              }),
              {}};
  return call;
}

// Exceptions other than InvokeError pass through and fail the test. "no refusal" equals none of
// the expected texts, so a read that wrongly succeeds shows up in the comparison.
std::string refusalOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const InvokeError& e) {
    return e.what();
  }
  return "no refusal";
}

// An answer, as the sink got it, and the thread it got it on.
struct Sunk {
  // Guards answer and on, which the sink may write from another thread.
  std::mutex mutex;
  std::condition_variable came;
  std::optional<std::pair<ReplyKind, std::string>> answer;
  std::thread::id on;

  // The sink keeps a pointer to this object, so a Sunk must stay alive until its answer has
  // arrived.
  Reply reply() {
    return Reply([this](ReplyKind kind, std::string json) {
      std::lock_guard lock(mutex);
      answer.emplace(kind, std::move(json));
      on = std::this_thread::get_id();
      // Notified with the mutex still held, so the waiter cannot return and destroy the condition
      // variable while notify_all is running.
      came.notify_all();
    });
  }
  std::pair<ReplyKind, std::string> wait() {
    std::unique_lock lock(mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
    came.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

TEST(Reply, AnswersGivenOnTheMainThreadAreWrittenOutOffIt) {
  // Large enough that writing it out would be felt; echoed as commands echo what they were given.
  const std::string echoed(1u << 20, 'e');
  // One way of answering, with the kind and text the sink must receive. The expected texts come
  // from toPageJson as well, so the rows check the route and the thread, not the encoding.
  struct Row {
    const char* name;
    std::function<void(Reply&)> answer;
    ReplyKind kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"ok", [&](Reply& r) { r.ok(Json{{"id", echoed}}); }, ReplyKind::Ok, toPageJson(Json{{"id", echoed}})},
      {"okWritten of a shared value",
       [&](Reply& r) {
         auto shared = std::make_shared<const Json>(echoed);
         // The writer may run after this lambda has returned, so it captures the shared pointer by
         // value to keep the JSON alive.
         r.okWritten(webview::isLargeAnswer(*shared), [shared] { return toPageJson(*shared); });
       },
       ReplyKind::Ok, toPageJson(Json(echoed))},
      {"okOrdered", [&](Reply& r) { r.okOrdered(OrderedJson{{"id", echoed}}); }, ReplyKind::Ok,
       toPageJson(OrderedJson{{"id", echoed}})},
      {"error", [&](Reply& r) { r.error("no port " + echoed); }, ReplyKind::Error, toPageJson(Json("no port " + echoed))},
      {"error of a view", [&](Reply& r) { r.error(std::string_view(echoed)); }, ReplyKind::Error, toPageJson(Json(echoed))},
      {"errorRecord", [&](Reply& r) { r.errorRecord(Json{{"message", echoed}}); }, ReplyKind::Error,
       toPageJson(Json{{"message", echoed}})},
  };
  // Makes this thread the owner of the default context, and so the main thread for this test,
  // until the release further down.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sunk sunk;
    Reply reply = sunk.reply();
    row.answer(reply);
    // True as soon as the call returns, even if the sink has not run yet.
    EXPECT_TRUE(reply.answered());
    EXPECT_EQ(sunk.wait(), std::make_pair(row.kind, row.text));
    // Read without the lock, which is fine after wait(): the sink sets answer and on under one
    // lock, so both are in place by then.
    EXPECT_NE(sunk.on, std::this_thread::get_id()) << "written out on the main thread";
  }
  // A small answer reaches the sink before the call returns, so that a command that answers and then
  // restarts or ends the process is answered first; so does any answer off the main thread.
  auto answeredInPlace = [](const std::function<void(Reply&)>& answer) {
    Sunk sunk;
    Reply reply = sunk.reply();
    answer(reply);
    std::lock_guard lock(sunk.mutex);
    return sunk.answer.has_value() && sunk.on == std::this_thread::get_id();
  };
  EXPECT_TRUE(answeredInPlace([](Reply& r) { r.ok(Json(7)); }));
  EXPECT_TRUE(answeredInPlace([](Reply& r) { r.error("no port 7"); }));
  g_main_context_release(g_main_context_default());
  // The same large value that left the thread in the first row is now written in place, since this
  // thread no longer owns the default context.
  EXPECT_TRUE(answeredInPlace([&](Reply& r) { r.ok(Json(echoed)); }));
}

TEST(InvokeArgs, ReadsDeclaredTypes) {
  auto call = callWith("midi_send", Json::parse(R"({"connection": 7, "bytes": [144, 60, 100], "atMicros": 0,
      "name": "x", "on": true, "gain": 0.5, "maybe": null, "tags": {"a": "b"}})"));
  EXPECT_EQ(call.arg<uint64_t>("connection"), 7u);
  EXPECT_EQ(call.arg<std::vector<uint8_t>>("bytes"), (std::vector<uint8_t>{144, 60, 100}));
  EXPECT_EQ(call.arg<std::string>("name"), "x");
  EXPECT_TRUE(call.arg<bool>("on"));
  EXPECT_DOUBLE_EQ(call.arg<double>("gain"), 0.5);
  // A null value and a missing key both read as an empty optional; a present value is read as the
  // inner type.
  EXPECT_EQ(call.arg<std::optional<std::string>>("maybe"), std::nullopt);
  EXPECT_EQ(call.arg<std::optional<std::string>>("absent"), std::nullopt);
  EXPECT_EQ(call.arg<std::optional<uint16_t>>("connection"), 7);
  EXPECT_EQ((call.arg<std::map<std::string, std::string>>("tags")), (std::map<std::string, std::string>{{"a", "b"}}));
}

TEST(InvokeArgs, RefusalsUseTheFrameworkTexts) {
  auto call = callWith("midi_send", Json::parse(R"({"bytes": [300], "connection": -1, "name": 5, "port": 65536, "zero": -0})"));
  EXPECT_EQ(refusalOf([&] { call.arg<uint64_t>("atMicros"); }), "command midi_send missing required key atMicros");
  // A refused list names the position of the bad item, counted from 0.
  EXPECT_EQ(refusalOf([&] { call.arg<std::vector<uint8_t>>("bytes"); }),
            "invalid args `bytes` for command `midi_send`: item 0: expected a whole number from 0 to 255, got the "
            "number 300");
  EXPECT_EQ(refusalOf([&] { call.arg<uint64_t>("connection"); }),
            "invalid args `connection` for command `midi_send`: expected a whole number from 0 to "
            "18446744073709551615, got the number -1");
  EXPECT_EQ(refusalOf([&] { call.arg<std::string>("name"); }),
            "invalid args `name` for command `midi_send`: expected a text, got the number 5");
  // 65536 is one past the largest uint16_t. The range in the text follows the type asked for, so
  // the same value would fit a uint32_t.
  EXPECT_EQ(refusalOf([&] { call.arg<uint16_t>("port"); }),
            "invalid args `port` for command `midi_send`: expected a whole number from 0 to 65535, got the number 65536");
  // Negative zero is refused for an unsigned type although it equals 0, and the text keeps its
  // sign.
  EXPECT_EQ(refusalOf([&] { call.arg<uint32_t>("zero"); }),
            "invalid args `zero` for command `midi_send`: expected a whole number from 0 to 4294967295, got the number -0");
  EXPECT_EQ(refusalOf([&] { call.channel("onEvent"); }), "command midi_send missing required key onEvent");
  EXPECT_EQ(refusalOf([&] { call.state<std::string>("midi"); }),
            "state not managed for field `midi` on command `midi_send`. You must call `.manage()` before using "
            "this command");
}

TEST(InvokeArgs, ARawBodyHasNoKeys) {
  auto call = callWith("osc_send", Json());
  // With raw bytes as the body there is no object to search, so a key is reported as missing and
  // not as having a wrong type.
  call.body = Bytes{1, 2};
  EXPECT_EQ(refusalOf([&] { call.arg<std::string>("socket"); }), "command osc_send missing required key socket");
}

TEST(InvokeArgs, ChannelsAreNamedByTheirId) {
  // A channel is an object whose __channel is a number. A text in that place is refused as "an
  // object", and a bare 12 is no channel either.
  auto call = callWith("player_start", Json::parse(R"({"onEvent": {"__channel": 12}, "bad": {"__channel": "x"},
      "worse": 12})"));
  EXPECT_EQ(call.channel("onEvent").id(), 12u);
  EXPECT_EQ(refusalOf([&] { call.channel("bad"); }),
            "invalid args `bad` for command `player_start`: expected a channel, got an object");
  EXPECT_EQ(refusalOf([&] { call.channel("worse"); }),
            "invalid args `worse` for command `player_start`: expected a channel, got the number 12");
}

TEST(InvokeArgs, HeadersAreReadByAnyCase) {
  auto call = callWith("osc_send", Json::object());
  // The name is stored in lower case and asked for in mixed case below.
  call.headers = {{"x-osc-socket", "3"}};
  EXPECT_EQ(call.header("X-OSC-Socket"), "3");
  EXPECT_EQ(call.header("x-osc-at"), std::nullopt);
}

// The blocks end the life of their calls, so anything a Reply sends on destruction also lands in
// replies and would show as an extra entry.
TEST(Reply, ExactlyOneAnswerReachesThePage) {
  std::vector<std::string> replies;
  {
    auto call = callWith("x", Json::object(), &replies);
    // The first answer wins; later ones return false and send nothing.
    EXPECT_TRUE(call.reply.ok(Json{{"a", 1}}));
    EXPECT_FALSE(call.reply.error("late"));
    EXPECT_FALSE(call.reply.ok());
  }
  {
    auto call = callWith("x", Json::object(), &replies);
    EXPECT_TRUE(call.reply.errorRecord(Json{{"code", "closed"}, {"message", "no socket"}}));
  }
  {
    auto call = callWith("x", Json::object(), &replies);
    call.reply.error("bad \"thing\"\n");
  }
  { auto dropped = callWith("x", Json::object(), &replies); }
  {
    auto call = callWith("x", Json::object(), &replies);
    // The duty to answer moves along with the Reply. The moved-from call is destroyed too and must
    // not add its own "ended without an answer".
    Invoke moved = std::move(call);
    moved.reply.ok();
  }
  // Five blocks give five entries. The fourth is the dropped call, and ok() without a value
  // arrives as null.
  EXPECT_EQ(replies, (std::vector<std::string>{"ok {\"a\":1}", "error {\"code\":\"closed\",\"message\":\"no socket\"}",
                                               "error \"bad \\\"thing\\\"\\n\"",
                                               "error \"the command ended without an answer\"", "ok null"}));
}

TEST(State, OneValuePerTypeFirstWins) {
  StateMap state;
  struct Midi {
    int ports;
  };
  EXPECT_EQ(state.get<Midi>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<Midi>(Midi{2})));
  // A second value of the same type is turned away and the first stays, so ports is still 2.
  EXPECT_FALSE(state.manage(std::make_shared<Midi>(Midi{5})));
  EXPECT_EQ(state.get<Midi>()->ports, 2);
  EXPECT_EQ(state.get<int>(), nullptr);
}

}  // namespace
}  // namespace tavrin::webview
