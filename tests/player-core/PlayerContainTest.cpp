// A player driven through the C interface by a program and a host that misbehave: native work past the
// script's time limit ends with the "timeout" runtimeError soon after the limit and the player answers the
// next message; a destroy from the audio thread is refused; a canvas too large for one read-back buffer is
// drawn and read back whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "PlayerHarness.h"
#include "heavyProgram.pack.h"
#include "tavrin_player.h"

namespace tavrin::player::testing {
namespace {

constexpr uint32_t kLimitMs = 1000;
constexpr const char* kTimedOut = R"("kind":"runtimeError","message":"timeout: )";


// A sanitized build reaches its next check later and answers slower; the normal build keeps the tight bound.
constexpr uint32_t kOverrunLimits = kSanitized ? 4 : 2;

struct HeavyCall {
  const char* name;
  nlohmann::json message;
};

TEST(TimeLimit, HeavyNativeCallsEndWithTheTimeoutSoonAfterTheLimitAndThePlayerGoesOn) {
  constexpr int side = 1024;
  const int filtered = kSanitized ? 256 : side;
  CPlayer player(packed::heavyProgram());
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "canvas"}, {"width", side}, {"height", side}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("kind":"canvas")"), 0) << "the program made no canvas";

  const HeavyCall calls[] = {
      // Enough that even a fast blend cannot finish them within the limit (3,000 sometimes did under ASan).
      {"30,000 rects of 1,024²", {{"do", "rects"}, {"count", 30000}, {"side", 1024}}},
      {"a stroke of 100,000 segments", {{"do", "stroke"}, {"segments", 100000}, {"side", side}}},
      {"300 nested backdrop filters", {{"do", "backdrops"}, {"count", 300}, {"side", filtered}}},
      {"a paragraph of a million characters", {{"do", "paragraph"}, {"characters", 1000000}, {"width", side}, {"spaced", true}}},
  };
  for (const HeavyCall& call : calls) {
    SCOPED_TRACE(call.name);
    const size_t from = player.events.lines().size();
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_EQ(player.post(call.message), TAVRIN_PLAYER_OK);
    const int timedOut = player.events.waitFor(kTimedOut, from);
    const auto took = std::chrono::steady_clock::now() - posted;
    ASSERT_GE(timedOut, 0) << "no timeout: " << ::testing::PrintToString(player.events.lines());
    EXPECT_LT(took, std::chrono::milliseconds(kOverrunLimits * kLimitMs)) << "the call held the JS thread far past the limit";
    ASSERT_EQ(player.post({{"do", "echo"}}), TAVRIN_PLAYER_OK);
    const int echoed = player.events.waitFor(R"("kind":"done","do":"echo")", from);
    ASSERT_GE(echoed, 0) << "the next message was not answered";
    const std::string finished = R"("kind":"done","do":")" + call.message["do"].get<std::string>() + '"';
    for (const std::string& line : player.events.lines())
      EXPECT_EQ(line.find(finished), std::string::npos) << "the interrupted call finished after all: " << line;
  }
}

TEST(LargeCanvas, A2dSceneOnACanvasAboveOneReadBackBufferShowsInItsFourCorners) {
  constexpr int kSide = 8448;  // rows of 33,792 bytes: 272 MiB, above the 256 MiB a buffer may hold
  // The whole canvas comes back to the program as one ArrayBuffer.
  CPlayer player(packed::heavyProgram(), {.timeLimitMs = 60000, .heapLimit = 1ull << 30});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "canvas"}, {"width", kSide}, {"height", kSide}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("kind":"canvas")"), 0) << ::testing::PrintToString(player.events.lines());
  ASSERT_EQ(player.post({{"do", "corners"}, {"square", 64}}), TAVRIN_PLAYER_OK);
  const int done = player.events.waitFor(R"("do":"corners")");
  ASSERT_GE(done, 0) << ::testing::PrintToString(player.events.lines());
  const nlohmann::json read = nlohmann::json::parse(player.events.lines()[size_t(done)]);
  EXPECT_EQ(read["corners"], nlohmann::json::array({"255,0,0,255", "0,255,0,255", "0,0,255,255", "255,255,0,255"}));
  EXPECT_EQ(read["middle"], "255,255,255,255");
}

// The output tap runs on the audio device's thread: a destroy there would wait for that thread's own end.
struct TapDestroy {
  TavrinPlayer* handle = nullptr;
  std::promise<TavrinPlayerStatus> answered;
  std::atomic<bool> called{false};

  static void callback(void* user, const float* const*, size_t, size_t, uint64_t) {
    auto* self = static_cast<TapDestroy*>(user);
    if (self->called.exchange(true)) return;
    self->answered.set_value(tavrin_player_destroy(self->handle));
  }
};

TEST(AudioThread, ADestroyFromTheOutputTapIsRefusedAndOneFromTheHostThreadSucceeds) {
  auto player = std::make_unique<CPlayer>(packed::heavyProgram(), CPlayerSetup{.liveAudio = true});
  ASSERT_EQ(player->status, TAVRIN_PLAYER_OK);
  TapDestroy tap;
  tap.handle = player->handle;
  std::future<TavrinPlayerStatus> answered = tap.answered.get_future();
  const TavrinPlayerOutputTap record{sizeof(TavrinPlayerOutputTap), &tap, &TapDestroy::callback};
  ASSERT_EQ(tavrin_player_set_output_tap(player->handle, &record), TAVRIN_PLAYER_OK);
  ASSERT_EQ(tavrin_player_audio_start(player->handle, nullptr), TAVRIN_PLAYER_OK);
  ASSERT_EQ(answered.wait_for(kBound), std::future_status::ready) << "the tap was never called";
  EXPECT_EQ(answered.get(), TAVRIN_PLAYER_ON_JS_THREAD);
  // The player still answers, and the host's own thread may destroy it.
  ASSERT_EQ(player->post({{"do", "echo"}}), TAVRIN_PLAYER_OK);
  EXPECT_GE(player->events.waitFor(R"("kind":"done","do":"echo")"), 0);
  EXPECT_EQ(tavrin_player_destroy(player->handle), TAVRIN_PLAYER_OK);
  player->handle = nullptr;
}

}  // namespace
}  // namespace tavrin::player::testing
