// Frame sources into player slots over the scripted table: routes per kind, the hooks with and without a
// running player, the counts, and the slot argument.
#include <gtest/gtest.h>

#include "LiveSupport.h"
#include "player/media.h"
#include "webview/Args.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace media = shell::player::media;
using media::SourceKind;
using webview::Json;

// Two by two pixels of four bytes make exactly 16 bytes; one byte fewer and the route refuses the
// frame.
shell::frames::Frame smallFrame() { return {std::vector<uint8_t>(2 * 2 * 4, 7), 2, 2, 4, 4}; }

// The counts are shared by every test in the process and are not reset between them, so the tests
// compare against a value read beforehand instead of a fixed number.
uint64_t cpuOf(SourceKind kind) { return media::counts()[kind.value()].cpu.load(); }
uint64_t gpuOf(SourceKind kind) { return media::counts()[kind.value()].gpu.load(); }

// Parsing neither folds case nor trims: `Camera` and `ndi ` with its trailing space are refused,
// as are the empty text and a longer word that merely begins with a name.
TEST(LiveSourceKinds, OnlyTheExactNamesParse) {
  const std::vector<std::pair<const char*, std::optional<SourceKind>>> cases = {
      {"camera", SourceKind::Camera}, {"screen", SourceKind::Screen}, {"ndi", SourceKind::Ndi},
      {"spout", SourceKind::Spout},   {"syphon", SourceKind::Syphon}, {"Camera", std::nullopt},
      {"ndi ", std::nullopt},         {"", std::nullopt},             {"cameras", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(SourceKind::parse(text), kind) << text;
}

// The argument may be an object, whose unknown keys are ignored, or an array in the order kind,
// slot. The kind itself may also be written as an object with its name as the only key and null as
// the value.
TEST(LiveSourceKinds, ThePlayerSlotArgument) {
  EXPECT_EQ(media::read_player_slot(Json::parse(R"({"kind":"ndi","slot":3,"other":1})")),
            (media::PlayerSlot{SourceKind::Ndi, 3}));
  EXPECT_EQ(media::read_player_slot(Json::parse(R"(["spout",15])")), (media::PlayerSlot{SourceKind::Spout, 15}));
  EXPECT_EQ(media::read_player_slot(Json::parse(R"({"kind":{"screen":null},"slot":0})")),
            (media::PlayerSlot{SourceKind::Screen, 0}));
  struct Case {
    Json value;
    std::vector<std::string> repeated;
    const char* message;
  };
  // A parsed object holds each key once, so a repeated key shows only in the separate list of
  // paths. The path there is the argument's own, `/player`, followed by the key: `/player/slot` is
  // reported as a duplicate `slot` although the value itself reads well.
  const std::vector<Case> refused = {
      {"camera", {}, "expected struct PlayerSlot, got the text \"camera\""},
      {Json::parse(R"({"kind":"camera"})"), {}, "missing field `slot`"},
      {Json::parse(R"({"kind":"Camera","slot":1})"), {},
       "field `kind`: unknown variant `Camera`, expected one of `camera`, `screen`, `ndi`, `spout`, `syphon`"},
      {Json::parse(R"({"kind":"camera","slot":-1})"), {}, "field `slot`: expected a whole number from 0 to 4294967295"},
      {Json::parse(R"({"kind":"camera","slot":1})"), {"/player/slot"}, "duplicate field `slot`"},
  };
  for (const auto& c : refused) {
    try {
      media::read_player_slot(c.value, "/player", c.repeated);
      // This records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.value.dump();
    } catch (const webview::ConversionError& e) {
      // Only a part of the text is compared, which leaves the reader free to put the argument's
      // place around it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// The player is not started by the fixture: each test calls `start()` itself, so routes can be
// tried before, during and after a run on the same state. The compositor context is recorded
// outside that state, so it is set before each test and taken back afterwards.
class LiveSources : public testing::Test {
 protected:
  void SetUp() override {
    script().reset();
    script().recordStreaming = true;
    shell::player::compositor::record_context(shell::player::compositor::Caps{});
  }
  void TearDown() override { shell::player::compositor::record_context(std::nullopt); }
  void start() { ASSERT_EQ(player::start(nullptr, *state_, webview::Channel(link_, 1)), std::nullopt); }
  // Resetting what the stop returns lets go of it at once, so nothing of the old player is held
  // here when a test starts the next one.
  void stop() { player::stop(*state_, std::nullopt).reset(); }

  std::shared_ptr<player::PlayerState> state_ = scriptedState();
  std::shared_ptr<webview::WebviewLink> link_ = std::make_shared<webview::WebviewLink>();
};

TEST_F(LiveSources, RoutesHaveASharedPartOnlyForSharedTextureKinds) {
  for (SourceKind kind : std::initializer_list<SourceKind>{SourceKind::Camera, SourceKind::Screen, SourceKind::Ndi}) {
    EXPECT_FALSE(media::route(state_, 0, kind).shared.has_value()) << kind.name();
  }
  // Not running: the adapter is absent and the player is not asked.
  auto stopped = media::route(state_, 0, SourceKind::Spout);
  ASSERT_TRUE(stopped.shared.has_value());
  EXPECT_EQ(stopped.shared->adapter, std::nullopt);
  start();
  // Drops the calls made by the start, so that the count at the end covers only the routes made
  // from here on.
  script().takeCalls();
  auto running = media::route(state_, 0, SourceKind::Syphon);
  ASSERT_TRUE(running.shared.has_value());
  EXPECT_EQ(running.shared->adapter, (std::optional<std::pair<uint32_t, uint32_t>>{{0x1234, 0x5678}}));
  // A refused adapter question costs the route only its adapter. The shared part is still there,
  // or reading through it on the next line would be invalid.
  script().statusesOf["gpu_adapter"] = {5};
  EXPECT_EQ(media::route(state_, 0, SourceKind::Spout).shared->adapter, std::nullopt);
  EXPECT_EQ(media::route(state_, 0, SourceKind::Camera).shared, std::nullopt);
  // Asked once per shared route, never per frame.
  running.deliver(smallFrame());
  auto calls = script().takeCalls();
  // The two questions come from the Syphon and the Spout route. The Camera route has no shared
  // part and asks nothing, and the delivered frame adds no third question.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "gpu_adapter"), 2);
}

// A route looks for the running player at each delivery and does not keep the one it was made
// with. That is why one route made before the start can fail, work, fail after the stop and work
// again with the next player.
TEST_F(LiveSources, FramesReachThePlayerOnlyWhileItRuns) {
  auto route = media::route(state_, 2, SourceKind::Screen);
  const uint64_t before = cpuOf(SourceKind::Screen);
  EXPECT_FALSE(route.deliver(smallFrame()));
  start();
  EXPECT_TRUE(route.deliver(smallFrame()));
  EXPECT_EQ(cpuOf(SourceKind::Screen), before + 1);
  // A fifth source: the player answers 3; the counts stay.
  script().statusesOf["frame_in"] = {3};
  // The scripted 3 is used up by this delivery, so the later one after the restart is answered
  // normally.
  EXPECT_FALSE(route.deliver(smallFrame()));
  EXPECT_EQ(cpuOf(SourceKind::Screen), before + 1);
  // A frame that does not fill its size never reaches the player.
  shell::frames::Frame torn = smallFrame();
  // Leaves 15 bytes where 16 are needed. The route refuses the frame itself, which the number of
  // recorded calls below confirms.
  torn.pixels.pop_back();
  EXPECT_FALSE(route.deliver(torn));
  stop();
  EXPECT_FALSE(route.deliver(smallFrame()));
  // The same route feeds the next player without re-routing.
  start();
  EXPECT_TRUE(route.deliver(smallFrame()));
  EXPECT_EQ(cpuOf(SourceKind::Screen), before + 2);
  std::lock_guard lock(script().mutex);
  // Three deliveries reached the table: the first taken one, the one answered with 3, and the one
  // after the restart. The two made without a player and the torn frame did not. The last pair is
  // the kind's number, 1 for the screen, then slot 2.
  EXPECT_EQ(script().frameIns.size(), 3u);
  EXPECT_EQ(script().frameIns.back(), (std::pair<uint32_t, uint32_t>{1, 2}));
}

TEST_F(LiveSources, TexturesAndStops) {
  start();
  auto route = media::route(state_, 9, SourceKind::Spout);
  // The handle needs 40 bits, so a cut to 32 bits on the way to the player would show in the
  // record.
  const shell::frames::SharedTexture texture{0xABCDEF0123, 640, 360, 2, 77, 1};
  const uint64_t gpu = gpuOf(SourceKind::Spout);
  EXPECT_TRUE(route.shared->texture(texture));
  EXPECT_EQ(gpuOf(SourceKind::Spout), gpu + 1);
  script().statusesOf["texture_in"] = {4};
  EXPECT_FALSE(route.shared->texture(texture));
  // The count moves only when the player takes the texture; the refused second one leaves it at
  // one more than before.
  EXPECT_EQ(gpuOf(SourceKind::Spout), gpu + 1);
  {
    std::lock_guard lock(script().mutex);
    const auto& record = script().textureIns.at(0);
    EXPECT_EQ(record.size, 56u);
    EXPECT_EQ(record.kind, 2u);
    EXPECT_EQ(record.handle, 0xABCDEF0123u);
    EXPECT_EQ(record.width, 640u);
    EXPECT_EQ(record.height, 360u);
    // The value 77 travels in `reserved0`, and the sync kind arrives without a sync handle, which
    // stays 0.
    EXPECT_EQ(record.reserved0, 77u);
    EXPECT_EQ(record.syncKind, 1u);
    EXPECT_EQ(record.syncHandle, 0u);
  }
  script().takeCalls();
  testing::internal::CaptureStderr();
  route.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A refused stop is told on the error stream, as one line with the status in words; the quiet
  // stop just above writes nothing.
  script().statusesOf["source_stop"] = {1};
  testing::internal::CaptureStderr();
  route.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the player's live source did not stop: an argument is null, empty or out of range\n");
  EXPECT_EQ(script().takeCalls(), (std::vector<std::string>{"source_stop", "source_stop"}));
  stop();
  script().takeCalls();
  route.stop();
  // With no player running, a stop neither calls the table nor needs to: there is no slot left to
  // free.
  EXPECT_TRUE(script().takeCalls().empty());
}

}  // namespace
}  // namespace tavrin::host_test
