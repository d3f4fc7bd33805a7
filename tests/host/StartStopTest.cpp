// Starting and stopping the player over a scripted table: every way a start ends, and what a stop leaves.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "ScriptedPlayer.h"
#include "player/compositor/compositor.h"
#include "player/player.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace compositor = shell::player::compositor;
using player::PlayerState;
using webview::Json;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may be invalidated by
  // the setenv or unsetenv that follows. A null value means the variable is unset for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is different from existing with an
    // empty text, so it is removed again. Scopes on the same name nest, since destructors run in
    // reverse order and each puts back what it found.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the scope; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class StartStop : public testing::Test {
 protected:
  void SetUp() override {
    // The script and the recorded context are shared by the whole process, so each test begins by
    // resetting both. A default Caps stands for a realized GL area without extra capabilities,
    // which is enough for a start to succeed.
    script().reset();
    compositor::record_context(compositor::Caps{});
  }
  void TearDown() override { compositor::record_context(std::nullopt); }

  // With the default arguments nothing in the state prevents a start. Turning previewEnabled off
  // or forced on selects one of the failures that come before a player is created.
  static std::shared_ptr<PlayerState> makeState(bool previewEnabled = true, bool forced = false) {
    PlayerState::Init init;
    init.entry = &scriptedEntryPoints();
    init.preview_saved = previewEnabled;
    init.failure_forced = forced;
    return std::make_shared<PlayerState>(std::move(init));
  }

  webview::Channel channel(uint64_t id) { return webview::Channel(link_, id); }

  // Reads the id under the channel's own mutex and gives nothing when no channel is held, so tests
  // can tell "never set or cleared" from "replaced".
  static std::optional<uint64_t> pageChannelId(PlayerState& state) {
    std::lock_guard lock(state.page_channel->mutex);
    if (!state.page_channel->channel) return std::nullopt;
    return state.page_channel->channel->id();
  }

  static uint32_t configWord(size_t create, size_t offset) {
    uint32_t value;
    // The recorded config is raw bytes, so the word is copied out instead of being read through a
    // cast pointer, which would break alignment and aliasing rules. at() throws when that create
    // never happened, but the offset itself is not checked.
    std::memcpy(&value, script().configs.at(create).data() + offset, sizeof value);
    return value;
  }

  std::shared_ptr<webview::WebviewLink> link_ = std::make_shared<webview::WebviewLink>();
};

TEST_F(StartStop, EachWayAStartEnds) {
  struct Case {
    const char* name;
    compositor::Context context;
    bool previewEnabled = true;
    bool forced = false;
    std::vector<uint32_t> createStatuses;
    Json failure;  // null: the start succeeds
    uint32_t fence = 0;
    bool channelReplaced = true;
  };
  // The fence column shows the order of choice: any dma-buf modifier gives 1, even with both
  // opaque capabilities present; both opaque capabilities without modifiers give 2; a single
  // opaque one is not enough and gives 0. An empty context means the GL area was never realized,
  // and a text in its place is the reason it failed.
  const std::vector<Case> cases = {
      {"plain GL", compositor::Caps{}, true, false, {}, nullptr, 0},
      {"dma-buf modifiers", compositor::Caps{{0x00ffffffffffffffull}, false, false, {}}, true, false, {}, nullptr, 1},
      {"modifiers win over opaque descriptors", compositor::Caps{{0}, true, true, {}}, true, false, {}, nullptr, 1},
      {"both opaque capabilities", compositor::Caps{{}, true, true, {}}, true, false, {}, nullptr, 2},
      {"one opaque capability", compositor::Caps{{}, true, false, {}}, true, false, {}, nullptr, 0},
      {"GL area never realized", std::nullopt, true, false, {},
       Json{{"message", "the preview's GL area is not in the window"}, {"reason", "compositing"}}},
      {"GL area failed to realize", std::string("the preview's GL area has no GL context: no GLX"), true, false, {},
       Json{{"message", "the preview's GL area has no GL context: no GLX"}, {"reason", "compositing"}}},
      {"native preview off", compositor::Caps{}, false, false, {},
       Json{{"message", "the native preview is off"}, {"reason", "start"}}, 0, false},
      {"library failure forced", compositor::Caps{}, true, true, {},
       Json{{"message", "the self-test made the player's library unloadable (TAVRIN_DESKTOP_PLAYER_FAIL=1)"},
            {"reason", "library"}}},
      {"the runtime did not start", compositor::Caps{}, true, false, {5},
       Json{{"message", "the runtime could not start"}, {"reason", "start"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script().reset();
    // The statuses are answers for the creates to come, so they are set after the reset, which
    // would otherwise wipe them. An empty list lets the create succeed.
    script().createStatuses = c.createStatuses;
    compositor::record_context(c.context);
    auto state = makeState(c.previewEnabled, c.forced);
    auto failure = player::start(nullptr, *state, channel(7));
    EXPECT_EQ(failure ? failure->to_json() : Json(nullptr), c.failure);
    // Channel 7 is taken over even by most failing starts, so the page's channel is replaced
    // before those checks. Only the preview being off is decided earlier and leaves the state
    // without a channel.
    EXPECT_EQ(pageChannelId(*state), c.channelReplaced ? std::optional<uint64_t>(7) : std::nullopt);
    EXPECT_EQ(state->running().ok(), c.failure.is_null());
    if (c.failure.is_null()) {
      ASSERT_EQ(script().configs.size(), 1u);
      // The word at byte 96 of the create config carries the fence choice. It is read just for
      // successful starts, as the failures before the create leave no config to look at.
      EXPECT_EQ(configWord(0, 96), c.fence);
    }
  }
  // The exact text the page reads.
  compositor::record_context(compositor::Caps{});
  auto off = player::start(nullptr, *makeState(false), channel(8));
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->to_json().dump(), R"({"message":"the native preview is off","reason":"start"})");
}

// The executable loads its player library on the first start; one that does not load makes no player.
TEST_F(StartStop, ALibraryThatDoesNotLoadFailsTheStartBeforeAnyPlayerIsMade) {
  // The state is given a pointer to this table, not a copy made here, so the table is static and
  // outlives the state.
  static const player::ffi::EntryPoints unloadable = [] {
    player::ffi::EntryPoints table = scriptedEntryPoints();
    // A text returned from load is the failure's cause; the start puts its own words in front of
    // it and reports the reason as "library".
    table.load = [] { return std::optional<std::string>("libtavrin-player.so: cannot open shared object file"); };
    return table;
  }();
  PlayerState::Init init;
  init.entry = &unloadable;
  auto state = std::make_shared<PlayerState>(std::move(init));
  auto failure = player::start(nullptr, *state, channel(5));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->to_json().dump(),
            R"({"message":"the player's library could not be loaded: libtavrin-player.so: cannot open shared )"
            R"(object file","reason":"library"})");
  // No config was recorded, so the load comes before the create and a failed load leaves nothing
  // to destroy.
  EXPECT_TRUE(script().configs.empty());
  EXPECT_FALSE(state->running().ok());
}

TEST_F(StartStop, ASecondStartOnlyMovesTheEventsToItsChannel) {
  auto state = makeState();
  ASSERT_EQ(player::start(nullptr, *state, channel(1)), std::nullopt);
  auto first = state->running();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(player::start(nullptr, *state, channel(2)), std::nullopt);
  // One create for two starts: the second finds the player running, moves the page's channel from
  // 1 to 2 and keeps the same player object, as the pointer comparison below confirms.
  EXPECT_EQ(script().configs.size(), 1u);
  EXPECT_EQ(pageChannelId(*state), 2u);
  EXPECT_EQ(state->running().value(), first.value());
}

TEST_F(StartStop, AFailedStartLeavesItsChannelForTheNextToReplace) {
  compositor::record_context(std::nullopt);
  auto state = makeState();
  ASSERT_TRUE(player::start(nullptr, *state, channel(3)).has_value());
  // The failed start keeps channel 3 in the state instead of rolling it back. That must not stand
  // in the way of a later start, which replaces it with 4.
  EXPECT_EQ(pageChannelId(*state), 3u);
  compositor::record_context(compositor::Caps{});
  ASSERT_EQ(player::start(nullptr, *state, channel(4)), std::nullopt);
  EXPECT_EQ(pageChannelId(*state), 4u);
}

TEST_F(StartStop, NullAudioSkipsTheListingAndNamesNoDevice) {
  struct Case {
    const char* value;
    bool isNull;
  };
  for (const auto& c : std::vector<Case>{{"1", true}, {"true", false}, {"yes", false}, {nullptr, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", c.value);
    // Resetting in each round makes create number 0 below the one of this round.
    script().reset();
    auto state = makeState();
    // A saved device is set so that the two paths differ: normally it is passed to the audio
    // start, while null audio neither lists the devices nor passes the saved one on.
    state->audio.device_id = "alsa:hw:1";
    ASSERT_EQ(player::start(nullptr, *state, channel(1)), std::nullopt);
    EXPECT_EQ(state->audio.is_null, c.isNull);
    // The config word at byte 64 is the null-audio flag: 1 when the variable is exactly "1",
    // otherwise 0.
    EXPECT_EQ(configWord(0, 64), c.isNull ? 1u : 0u);
    auto calls = script().takeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "audio_devices"), c.isNull ? 0 : 1);
    EXPECT_EQ(script().audioStarts, std::vector<std::string>{c.isNull ? "" : "alsa:hw:1"});
  }
}

TEST_F(StartStop, WithoutAnOutputDeviceTheFirstPlayerGivesWayToANullOne) {
  // An empty list is a listing that worked and found nothing. That differs from a list that is
  // absent, which the next test uses for a listing that failed.
  script().devices = std::vector<ScriptedDevice>{};
  auto state = makeState();
  auto created = player::create_player(*state, false, std::nullopt, 0);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created->null_device);
  // The devices can be listed only through a player that exists, so one is created first. When the
  // list is empty, its audio is stopped before it is destroyed, and a second player is created
  // with the null-audio flag set.
  EXPECT_EQ(script().takeCalls(),
            (std::vector<std::string>{"create", "audio_devices", "audio_stop", "destroy", "create"}));
  EXPECT_EQ(configWord(0, 64), 0u);
  EXPECT_EQ(configWord(1, 64), 1u);
  // The queue and the player are let go before reading, so the diagnostic has to be waiting in the
  // channel already and outlast its senders.
  created->queue.reset();
  created->native.reset();
  auto text = created->events.recv();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"kind":"diagnostic","level":"info","message":"no audio output device was found, so the player plays to the null device","version":1})");
}

TEST_F(StartStop, AListingThatFailsKeepsThePlayerAndWarns) {
  script().devices.reset();
  auto state = makeState();
  auto created = player::create_player(*state, false, std::nullopt, 0);
  ASSERT_TRUE(created.ok());
  // Failing to list is not taken as proof that no device exists: the first player stays, with one
  // create in total, and the page is told by a warning.
  EXPECT_FALSE(created->null_device);
  EXPECT_EQ(script().configs.size(), 1u);
  created->queue.reset();
  created->native.reset();
  EXPECT_EQ(created->events.recv(),
            R"({"kind":"diagnostic","level":"warn","message":"the audio output devices could not be listed: the player tried and failed","version":1})");
}

TEST_F(StartStop, AStopTakesThePlayerOutAndClearsWhatTheRunLeft) {
  auto state = makeState();
  ASSERT_EQ(player::start(nullptr, *state, channel(5)), std::nullopt);
  {
    std::lock_guard lock(state->view_mutex);
    // Marks the view by hand, since a start alone leaves it at its defaults and the clearing below
    // would then prove nothing.
    state->view.width = 640;
    state->view.attached = true;
  }
  script().takeCalls();
  // stop() hands the player to the caller instead of destroying it. The state is already cleared
  // while no library call has been made; those come when the last reference goes, audio_stop
  // before destroy.
  auto taken = player::stop(*state, std::nullopt);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(state->running().error(), "the player is not running");
  EXPECT_EQ(pageChannelId(*state), std::nullopt);
  EXPECT_EQ(state->view, player::ViewState{});
  EXPECT_TRUE(script().takeCalls().empty());
  taken.reset();
  EXPECT_EQ(script().takeCalls(), (std::vector<std::string>{"audio_stop", "destroy"}));
  // Stopping with nothing running gives null, whether or not a reason is passed.
  EXPECT_EQ(player::stop(*state, std::string("no window")), nullptr);
}

TEST(PlayerSwitches, OnlyExactlyOneCounts) {
  struct Case {
    const char* value;
    bool set;
  };
  // "01" and "1 " are refused although they would read as the number one, so the switch is
  // compared as text and not parsed.
  for (const auto& c : std::vector<Case>{{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false},
                                         {"yes", false}, {nullptr, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("TAVRIN_HOST_TEST_SWITCH", c.value);
    EXPECT_EQ(player::is_set("TAVRIN_HOST_TEST_SWITCH"), c.set);
  }
  ScopedEnv fail("TAVRIN_DESKTOP_PLAYER_FAIL", "1");
  // Both halves are needed: the variable set to "1" and the caller's argument being true. Either
  // one alone forces nothing.
  EXPECT_FALSE(player::failure_forced(false));
  EXPECT_TRUE(player::failure_forced(true));
  ScopedEnv notQuite("TAVRIN_DESKTOP_PLAYER_FAIL", "true");
  EXPECT_FALSE(player::failure_forced(true));
}

TEST(PlayerViewSize, SidesAreClampedAndTruncated) {
  struct Case {
    double width, height;
    uint32_t limit;
    std::pair<uint32_t, uint32_t> size;
  };
  // A side loses its fraction and is kept between 1 and the limit: 640.9 becomes 640, 0.4 becomes
  // 1, and 20000.7 becomes 16384. 16383.99 stays below the limit as 16383 since it is not rounded
  // up. Zero, negative and NaN sides give 1, so a size never has an empty side.
  const std::vector<Case> cases = {
      {0.4, 640.9, 16384, {1, 640}},
      {20000.7, 0, 16384, {16384, 1}},
      {-5, std::nan(""), 16384, {1, 1}},
      {16383.99, 16384, 16384, {16383, 16384}},
      {3, 3, 1, {1, 1}},
  };
  PlayerState state(PlayerState::Init{&scriptedEntryPoints(), std::nullopt, true, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    state.view.width = c.width;
    state.view.height = c.height;
    EXPECT_EQ(state.view_size(c.limit), c.size);
  }
}

}  // namespace
}  // namespace tavrin::host_test
