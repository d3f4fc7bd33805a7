// Cancels and offscreen frames with the real player linked into the shell, and the dispatcher's refusals
// of the render's arguments.
#include <gtest/gtest.h>

#include <future>

#include "StandInFramework.h"
#include "dispatcher.h"
#include "player/exports.h"
#include "player/player.h"

namespace tavrin::hostfiles_test {
namespace {

namespace player = shell::player;
namespace exports = shell::player::exports;
using player::PlayerState;
using webview::Json;

// Runs cancels and offscreen renders against the real player and checks which side refuses what.
// startWithProject creates a player, posts a project, waits for the event that says it is loaded
// and only then puts the player into the shared state, where the exports calls look for it.
// Renders answer through a callback that the fixture turns into a future. The last test needs no
// player: it hands bad arguments to the dispatcher and reads the error from the reply.
constexpr const char* kStatus1 = "an argument is null, empty or out of range";
constexpr const char* kTooLarge = "an offscreen frame is at most 16384 pixels on a side";
// The same four bytes as the background in the posted project, in the order in which they must
// appear in a frame.
constexpr uint8_t kBackground[4] = {10, 20, 30, 255};

class RealExports : public testing::Test {
 protected:
  void SetUp() override {
    PlayerState::Init init;
    init.entry = &player::ffi::player_entry_points();
    state_ = std::make_shared<PlayerState>(std::move(init));
    app_ = std::make_shared<host_test::StandInFramework>(state_, runtime_);
  }

  // A player with the project's background loaded, running as `player_start` leaves it.
  void startWithProject() {
    auto created = player::create_player(*state_, true, std::nullopt, 0);
    ASSERT_TRUE(created.ok()) << created.error();
    // An accepted post says only that the message was taken. Rendering now could come before the
    // project is in place, hence the wait for an event below.
    ASSERT_TRUE(created->native->post(R"({"kind":"project","project":{"background":[10,20,30,255]}})").ok());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool loaded = false;
    while (!loaded && std::chrono::steady_clock::now() < until) {
      auto text = created->events.recv();
      // No text means that no more events will come, so the loop ends and the assertion after it
      // reports the failure.
      if (!text) break;
      loaded = text->find("\"projectLoaded\"") != std::string::npos;
    }
    ASSERT_TRUE(loaded);
    // The receiver moves into the fixture so that it lives as long as the test; left in the local
    // result, it would be destroyed on return while the player still runs.
    events_.emplace(std::move(created->events));
    std::lock_guard lock(state_->running_mutex);
    // Set last, so that no render can find the player before its project is loaded.
    state_->running_player = created->native;
  }

  player::Result<player::Pixels> render(uint32_t width, uint32_t height, double time) {
    auto answer = std::make_shared<std::promise<player::Result<player::Pixels>>>();
    auto future = answer->get_future();
    exports::render_offscreen(*app_, width, height, time,
                              [answer](player::Result<player::Pixels> r) { answer->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return player::Error{"(no answer)"};
    return future.get();
  }

  webview::Runtime runtime_{2, 2};
  std::shared_ptr<PlayerState> state_;
  std::shared_ptr<host_test::StandInFramework> app_;
  std::optional<player::events::Receiver> events_;
};

TEST_F(RealExports, CancelMarksAreTakenByThePlayerWithinItsLimits) {
  EXPECT_EQ(exports::export_cancel(*state_, "take-1").error(), player::kNotRunning);
  startWithProject();
  struct Case {
    std::string id;
    std::string answer;  // "" for null
  };
  // The length limit lies between 4096 and 4097 bytes. That refusal and the one for the empty id
  // are the player's, while a NUL is caught earlier by the wrapper, which names its position.
  const Case cases[] = {
      {"take-1", ""},
      // The shell applies no id rule of its own here.
      {"a.b/ c", ""},
      {std::string(4096, 'x'), ""},
      {std::string(4097, 'x'), kStatus1},
      {"", kStatus1},
      {std::string("abc\0def", 7), "nul byte found in provided data at position: 3"},
      {std::string("\0", 1), "nul byte found in provided data at position: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    auto cancelled = exports::export_cancel(*state_, c.id);
    if (c.answer.empty()) {
      EXPECT_TRUE(cancelled.ok()) << cancelled.error();
    } else {
      ASSERT_FALSE(cancelled.ok());
      EXPECT_EQ(cancelled.error(), c.answer);
    }
  }
}

TEST_F(RealExports, AFrameIsExactlyItsPixelsInTheProjectsBackground) {
  EXPECT_EQ(render(2, 3, 0).error(), player::kNotRunning);
  // The missing player is reported before the size is looked at.
  EXPECT_EQ(render(16385, 16385, 0).error(), player::kNotRunning);
  startWithProject();
  auto small = render(2, 3, 0);
  ASSERT_TRUE(small.ok()) << small.error();
  ASSERT_EQ(small->bytes().size(), 24u);
  // Steps through the six pixels, at offsets 0 to 20, and compares all four channels of each.
  for (size_t at = 0; at < 24; at += 4) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(std::equal(kBackground, kBackground + 4, small->bytes().begin() + static_cast<ptrdiff_t>(at)));
  }
  // The widest frame allowed, at a time that is not a whole number. Its last pixel is checked
  // below, because a row that was filled only in part would show there.
  auto wide = render(16384, 1, 250.5);
  ASSERT_TRUE(wide.ok()) << wide.error();
  ASSERT_EQ(wide->bytes().size(), 16384u * 4);
  EXPECT_TRUE(std::equal(kBackground, kBackground + 4, wide->bytes().end() - 4));
}

TEST_F(RealExports, TheShellAndThePlayerRefuseFramesOutsideTheirLimits) {
  startWithProject();
  struct Case {
    uint32_t width;
    uint32_t height;
    double time;
    const char* answer;
  };
  // Sides above 16384 are stopped by the shell. In the third case the sides times four bytes would
  // not fit in 64 bits, so the limit must be applied before any multiplication. Zero sides and
  // negative times pass the shell and come back as the player's status 1; -0.001 shows that the
  // time is not rounded to 0 first.
  const Case cases[] = {
      {16385, 1, 0, kTooLarge},
      {1, 16385, 0, kTooLarge},
      {4294967295u, 4294967295u, 0, kTooLarge},
      {0, 3, 0, kStatus1},
      {2, 0, 0, kStatus1},
      {2, 3, -1, kStatus1},
      {2, 3, -0.001, kStatus1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " + std::to_string(c.time));
    auto refused = render(c.width, c.height, c.time);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.answer);
  }
}

// The page's numbers that are not unsigned 32-bit integers end the call before its body runs.
TEST(RealExportsDispatcher, SidesThatAreNotUnsigned32BitIntegersAreRefusedByTheDispatcher) {
  struct Case {
    const char* key;
    Json value;
    const char* shown;
  };
  // 4294967296 is 2^32, one past the largest value. 1e2 is whole in value but is read as a
  // floating-point number, so it is refused and shown as "100.0".
  const Case cases[] = {
      {"width", Json::parse("-1"), "-1"},
      {"width", Json::parse("1.5"), "1.5"},
      {"height", Json::parse("4294967296"), "4294967296"},
      {"height", Json::parse("1e2"), "100.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // As the page sends it: whole numbers without a sign arrive unsigned.
    Json body = Json::parse(R"({"width": 2, "height": 3, "timeMs": 0})");
    // Replaces one side only; the other arguments stay valid, so the message has to name this key.
    body[c.key] = c.value;
    auto answer = std::make_shared<std::pair<webview::ReplyKind, std::string>>();
    webview::Invoke call{"player_render_offscreen",
                         body,
                         {},
                         std::make_shared<webview::WebviewLink>(),
                         nullptr,
                         webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                           *answer = {kind, std::move(json)};
                         }),
                         {}};
    // The dispatcher hands its work to this callback; the test collects the tasks and runs them
    // itself, so the reply is there once the loop ends.
    std::vector<webview::Task> tasks;
    // True even for bad arguments: the command was recognised, and the refusal travels through the
    // reply.
    ASSERT_TRUE(shell::dispatcher::dispatch(call, [&tasks](webview::Task task) { tasks.push_back(std::move(task)); }));
    for (auto& task : tasks) task();
    EXPECT_EQ(answer->first, webview::ReplyKind::Error);
    // The error arrives as a JSON string, so it is parsed before the comparison and its quotes and
    // escapes do not matter.
    EXPECT_EQ(Json::parse(answer->second), std::string("invalid args `") + c.key +
                                               "` for command `player_render_offscreen`: expected a whole number "
                                               "from 0 to 4294967295, got the number " + c.shown);
  }
}

}  // namespace
}  // namespace tavrin::hostfiles_test
