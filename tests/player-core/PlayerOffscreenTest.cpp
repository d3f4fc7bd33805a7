// Rendering off screen and saving state wait for the program's answer; loading state hands it back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "PlayerHarness.h"
#include "scriptedProgram.pack.h"

namespace tavrin::player::testing {
namespace {

// Drives a player whose scripted program is told by posted messages how to answer the next render
// or save, then checks the calls that wait for that answer. Results are compared in three places:
// the returned status, the bytes that reached the caller's buffer or callback, and the event lines
// the host received. Where events matter, the number of lines is taken first and only later lines
// count, so output of an earlier step cannot pass for an answer. Pixel buffers start filled with
// this byte, so a write by a failed call shows.
constexpr uint8_t kUntouched = 0xEE;

// A promise that never settles costs one time limit.
PlayerSetup scripted() { return {.bytecode = tavrin::packed::scriptedProgram(), .timeLimitMs = 1000}; }

// The byte is fixed at 7, which differs from the 0xEE the buffers start with, so written and
// unwritten pixels cannot be confused.
std::string setRender(std::string_view mode, std::string_view message = "") {
  return nlohmann::json{{"do", "render"}, {"mode", mode}, {"byte", 7}, {"message", message}}.dump();
}

// ---- offscreen render ----

TEST(PlayerOffscreen, RefusesBadSizesBuffersAndTimesBeforeAskingTheProgram) {
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  std::vector<uint8_t> rgba(64, kUntouched);
  const struct {
    const char* name;
    uint32_t width, height;
    double timeMs;
    // Passes a null pointer while the capacity still says 64, enough for one pixel, so the size
    // alone gives no ground to refuse.
    bool nullBuffer;
    // A picture of 4 by 4 pixels at 4 bytes each needs 64 bytes, so the row with 63 misses by
    // exactly one.
    size_t capacity;
  } cases[] = {
      {"width 0", 0, 1, 0, false, 64},         {"height 0", 1, 0, 0, false, 64},
      {"width 16385", 16385, 1, 0, false, 64}, {"height 16385", 1, 16385, 0, false, 64},
      {"capacity one byte short", 4, 4, 0, false, 63},
      {"no buffer", 1, 1, 0, true, 64},        {"negative time", 1, 1, -1, false, 64},
      {"time NaN", 1, 1, std::nan(""), false, 64},
      {"time infinite", 1, 1, HUGE_VAL, false, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.player->renderOffscreen(c.width, c.height, c.timeMs, c.nullBuffer ? nullptr : rgba.data(), c.capacity),
              TAVRIN_PLAYER_INVALID_ARGUMENT);
  }
  // One buffer serves all the rows and is compared after the loop, so a write by any of the
  // refused calls fails here.
  EXPECT_EQ(rgba, std::vector<uint8_t>(64, kUntouched));
}

TEST(PlayerOffscreen, AnswersWithWhatThePromiseDidAndWritesOnlyExactPixels) {
  const struct {
    const char* name;
    const char* mode;
    const char* message;
    // The height is 1 in each call, so width 4 needs 16 bytes and width 16384 needs 65,536.
    uint32_t width;
    TavrinPlayerStatus status;
    // Rejections are reported as a runtimeError from the scene, while wrong answers and the time
    // limit show only in the status.
    std::optional<std::string> event;  // what the host is told, when anything
  } cases[] = {
      {"pixels of the right length", "fill", "", 4, TAVRIN_PLAYER_OK, std::nullopt},
      {"the largest side", "fill", "", 16384, TAVRIN_PLAYER_OK, std::nullopt},
      {"one byte short", "short", "", 4, TAVRIN_PLAYER_FAILED, std::nullopt},
      {"a typed array, not an ArrayBuffer", "typedArray", "", 4, TAVRIN_PLAYER_FAILED, std::nullopt},
      {"rejected with an Error", "reject", "busy", 4, TAVRIN_PLAYER_FAILED,
       R"({"kind":"runtimeError","message":"busy","source":"scene","version":1})"},
      {"rejected with nothing", "rejectNothing", "", 4, TAVRIN_PLAYER_FAILED,
       R"({"kind":"runtimeError","message":"the offscreen render failed","source":"scene","version":1})"},
      {"rejected with a text", "rejectText", "plain words", 4, TAVRIN_PLAYER_FAILED,
       R"({"kind":"runtimeError","message":"plain words","source":"scene","version":1})"},
      {"never settles", "never", "", 4, TAVRIN_PLAYER_TIMED_OUT, std::nullopt},
  };
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  // The start's own output is drained after create has returned.
  ASSERT_GE(h.events.waitFor(R"("kind":"started")"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(h.post(setRender(c.mode, c.message)), TAVRIN_PLAYER_OK);
    // Counted after the wait for "started" above, so the start's own line is not mistaken for
    // something this row caused.
    const size_t before = h.events.lines().size();
    std::vector<uint8_t> rgba(size_t{c.width} * 4, kUntouched);
    EXPECT_EQ(h.player->renderOffscreen(c.width, 1, 8, rgba.data(), rgba.size()), c.status);
    // Anything but OK must leave the whole buffer alone: the "short" row may not copy the part it
    // did get.
    const uint8_t expected = c.status == TAVRIN_PLAYER_OK ? 7 : kUntouched;
    EXPECT_EQ(rgba, std::vector<uint8_t>(rgba.size(), expected));
    const auto lines = h.events.lines();
    // Takes all lines since the count, so a surplus event fails the row as a missing one does.
    // Nothing waits here: the event must already be listed when renderOffscreen returns.
    const std::vector<std::string> told(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(told, c.event ? std::vector<std::string>{*c.event} : std::vector<std::string>{});
  }
}

TEST(PlayerOffscreen, AResultThatIsNotAPromiseFailsAsAScriptError) {
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.post(setRender("notPromise")), TAVRIN_PLAYER_OK);
  h.sync();
  const size_t before = h.events.lines().size();
  uint8_t rgba[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  EXPECT_EQ(h.player->renderOffscreen(1, 1, 0, rgba, sizeof rgba), TAVRIN_PLAYER_FAILED);
  // This error carries the source "runtime", unlike a rejected promise, whose source is "scene".
  // It is waited for, as it need not be listed yet when the call returns.
  const int error = h.events.waitFor(R"("source":"runtime")", before);
  ASSERT_GE(error, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the error text open.
  EXPECT_EQ(h.events.lines()[static_cast<size_t>(error)].rfind(R"({"kind":"runtimeError","message":"error: )", 0), 0u);
}

// Once the call has timed out the buffer belongs to the caller again, so the late answer has to be
// dropped, not copied.
TEST(PlayerOffscreen, APromiseThatFulfilsAfterTheTimeOutWritesNothing) {
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.post(setRender("late")), TAVRIN_PLAYER_OK);
  std::vector<uint8_t> rgba(16, kUntouched);
  EXPECT_EQ(h.player->renderOffscreen(2, 2, 0, rgba.data(), rgba.size()), TAVRIN_PLAYER_TIMED_OUT);
  // The next frame fulfils the promise with pixels of the right length.
  ASSERT_EQ(h.player->frame(16), TAVRIN_PLAYER_OK);
  // Without this wait the buffer could be compared before the frame ran, and the test would pass
  // without a late answer.
  ASSERT_GE(h.events.waitFor(R"("kind":"frame")"), 0);
  h.sync();
  EXPECT_EQ(rgba, std::vector<uint8_t>(16, kUntouched));
}

TEST(PlayerOffscreen, OnTheJsThreadTheWaitingCallsRefuse) {
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  uint8_t rgba[4];
  // Both start as OK, which is not the expected status, so a call that never ran fails the test
  // too.
  TavrinPlayerStatus render = TAVRIN_PLAYER_OK;
  TavrinPlayerStatus save = TAVRIN_PLAYER_OK;
  // Both calls wait for an answer from the program, which needs this very thread to run; waiting
  // here would block the thread that has to answer.
  h.onJs([&] {
    render = h.player->renderOffscreen(1, 1, 0, rgba, sizeof rgba);
    save = h.player->saveState([](void*, const uint8_t*, size_t) {}, nullptr);
  });
  EXPECT_EQ(render, TAVRIN_PLAYER_ON_JS_THREAD);
  EXPECT_EQ(save, TAVRIN_PLAYER_ON_JS_THREAD);
}

// ---- saved state ----

struct Saved {
  // Copies the bytes by their length into the Saved that `user` points to, so the text can be
  // compared after saveState has returned.
  static void callback(void* user, const uint8_t* bytes, size_t length) {
    auto* saved = static_cast<Saved*>(user);
    saved->calls++;
    saved->text.assign(reinterpret_cast<const char*>(bytes), length);
  }
  // Tells one call from none or several, which the text alone could not: an empty text looks the
  // same as no call.
  int calls = 0;
  std::string text;
};

TEST(PlayerState, SavingAnswersWithTheProgramsTextOrSaysWhyNot) {
  const struct {
    const char* name;
    // A C string becomes a JSON string here, so "null" is a text of four letters and not the JSON
    // null. Only 42 arrives as a number.
    nlohmann::json value;
    TavrinPlayerStatus status;
  } cases[] = {
      {"a JSON text", R"({"a":[1,2]})", TAVRIN_PLAYER_OK},
      {"nothing to save", "null", TAVRIN_PLAYER_UNAVAILABLE},
      {"an empty text", "", TAVRIN_PLAYER_FAILED},
      {"not a string", 42, TAVRIN_PLAYER_FAILED},
  };
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  EXPECT_EQ(h.player->saveState(nullptr, nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(h.post(nlohmann::json{{"do", "save"}, {"value", c.value}}.dump()), TAVRIN_PLAYER_OK);
    Saved saved;
    EXPECT_EQ(h.player->saveState(&Saved::callback, &saved), c.status);
    EXPECT_EQ(saved.calls, c.status == TAVRIN_PLAYER_OK ? 1 : 0);
    if (c.status == TAVRIN_PLAYER_OK) {
      EXPECT_EQ(saved.text, c.value.get<std::string>());
    }
  }
}

TEST(PlayerState, LoadingTakesExactlyOneJsonValueAndHandsItToTheProgramUnchanged) {
  const struct {
    const char* name;
    std::string state;
    TavrinPlayerStatus status;
  } cases[] = {
      {"a number", "12", TAVRIN_PLAYER_OK},
      {"an object with blanks around it", " {\"a\":[1,\"x\"]}\n", TAVRIN_PLAYER_OK},
      {"not JSON", "abc", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"two values", "1 2", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"a value and more members of the message", "1,\"kind\":\"evil\"", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"a value that is not closed", "{\"a\":", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"a value and trailing bytes", "{}x", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"bytes that are not UTF-8", "\"\xff\"", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"nothing", "", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"a lone surrogate escape, as JSON.stringify writes one", R"({"s":"\ud800"})", TAVRIN_PLAYER_OK},
      {"non-ASCII text", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5\"", TAVRIN_PLAYER_OK},
      {"a byte-order mark first", "\xEF\xBB\xBF{}", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"a no-break space first", "\xC2\xA0{}", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"a form feed after it", "{}\f", TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"a surrogate encoded as UTF-8", "\"\xED\xA0\x80\"", TAVRIN_PLAYER_INVALID_ARGUMENT},
  };
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  // A null pointer is refused even with a plausible length.
  EXPECT_EQ(h.player->loadState(nullptr, 2), TAVRIN_PLAYER_INVALID_ARGUMENT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = h.events.lines().size();
    EXPECT_EQ(h.player->loadState(reinterpret_cast<const uint8_t*>(c.state.data()), c.state.size()), c.status);
    if (c.status != TAVRIN_PLAYER_OK) continue;
    // The state stands in the message byte for byte, so it must be one whole value. Unchecked,
    // 1,"kind":"evil" would give a message with a second "kind", and JSON.parse keeps the last of
    // two equal members.
    const std::string message = R"({"action":"load","kind":"state","state":)" + c.state + R"(,"version":1})";
    // The program reports the message text it got, and dump() escapes it once more as a JSON
    // string: the line break after the object appears as a backslash and an n.
    const std::string received = nlohmann::json{{"kind", "received"}, {"text", message}}.dump();
    EXPECT_GE(h.events.waitFor(received, before), 0) << received;
  }
}

TEST(PlayerState, WhatASaveGivesLoadsBackAndSavesAgainTheSame) {
  const struct {
    const char* name;
    const char* value;  // as the program holds it, given as JSON
    // A lone surrogate has no UTF-8 form and stays an escape; the other characters become raw
    // UTF-8 of 2, 3 and 4 bytes.
    const char* saved;  // what JSON.stringify makes of it
  } cases[] = {
      {"a lone surrogate", R"({"s":"\ud800"})", R"({"s":"\ud800"})"},
      {"non-ASCII text", R"({"s":"\u00e9\u65e5\ud83c\udfb5"})", "{\"s\":\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5\"}"},
  };
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined as text because the JSON library refuses to parse a lone surrogate escape.
    ASSERT_EQ(h.post(std::string(R"({"do":"keep","value":)") + c.value + "}"), TAVRIN_PLAYER_OK);
    Saved first;
    ASSERT_EQ(h.player->saveState(&Saved::callback, &first), TAVRIN_PLAYER_OK);
    EXPECT_EQ(first.text, c.saved);
    // Something else in between, so the second save can only come from the load.
    ASSERT_EQ(h.post(R"({"do":"keep","value":0})"), TAVRIN_PLAYER_OK);
    ASSERT_EQ(h.player->loadState(reinterpret_cast<const uint8_t*>(first.text.data()), first.text.size()),
              TAVRIN_PLAYER_OK);
    Saved second;
    ASSERT_EQ(h.player->saveState(&Saved::callback, &second), TAVRIN_PLAYER_OK);
    EXPECT_EQ(second.text, first.text);
  }
}

TEST(PlayerState, TheSizeIsCheckedFirstAndTheLargestStateFitsInOneMessage) {
  PlayerHarness h(scripted());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  // The message adds 53 bytes: the largest state makes a message of exactly the largest size.
  std::string state(16'777'163, 'a');
  // The quotes replace the first and last letter, so the text becomes a JSON string without
  // changing its length: 16,777,163 + 53 = 16,777,216 bytes, or 16 MiB.
  state.front() = '"';
  state.back() = '"';
  EXPECT_EQ(h.player->loadState(reinterpret_cast<const uint8_t*>(state.data()), state.size()), TAVRIN_PLAYER_OK);
  // One byte more is too large whatever it holds, valid or not.
  state.push_back(' ');
  // A trailing blank keeps the JSON valid, so only the size can be the reason for the refusal.
  EXPECT_EQ(h.player->loadState(reinterpret_cast<const uint8_t*>(state.data()), state.size()), TAVRIN_PLAYER_TOO_LARGE);
  state.back() = 'x';
  // An x after the closing quote is not JSON, so INVALID_ARGUMENT here would mean the text was
  // examined before its size.
  EXPECT_EQ(h.player->loadState(reinterpret_cast<const uint8_t*>(state.data()), state.size()), TAVRIN_PLAYER_TOO_LARGE);
}

}  // namespace
}  // namespace tavrin::player::testing
