// The wrapper and the start over the real player linked into the shell.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "player/compositor/compositor.h"
#include "player/ffi.h"
#include "player/player.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
using player::PlayerState;
using webview::Json;

// Uses the entry points of the player linked into this binary, so the tests below run against its
// real behaviour.
std::shared_ptr<PlayerState> realState() {
  PlayerState::Init init;
  init.entry = &player::ffi::player_entry_points();
  return std::make_shared<PlayerState>(std::move(init));
}

// Reads texts from the receiver on a thread of its own until one satisfies `match` or the time is up.
std::vector<std::string> readUntil(player::events::Receiver& receiver, const std::function<bool(const Json&)>& match) {
  std::vector<std::string> seen;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline is checked only between texts; `recv()` itself waits until a text arrives or the
  // senders are gone.
  while (std::chrono::steady_clock::now() < until) {
    auto text = receiver.recv();
    if (!text) break;
    // Stored before it is matched, so on success `seen.back()` is the matching text. After a
    // timeout or a closed channel it may be any text, or the list may be empty, so callers still
    // check it.
    seen.push_back(*text);
    // Parsing without exceptions turns malformed text into a discarded value, which is kept in the
    // list but never reaches `match`.
    Json event = Json::parse(*text, nullptr, false);
    if (!event.is_discarded() && match(event)) break;
  }
  return seen;
}

// The object check comes first because `value()` throws on any other JSON type.
bool kindIs(const Json& event, const char* kind) { return event.is_object() && event.value("kind", "") == kind; }

TEST(RealPlayer, APostedProjectComesBackAsProjectLoaded) {
  auto state = realState();
  auto created = player::create_player(*state, true, std::nullopt, 0);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(created->native->post(R"({"kind":"project","project":{"name":"demo"}})").ok());
  auto seen = readUntil(created->events, [](const Json& e) { return kindIs(e, "projectLoaded"); });
  ASSERT_FALSE(seen.empty());
  // Both sides are parsed, so key order and spacing do not matter here.
  EXPECT_EQ(Json::parse(seen.back()), Json::parse(R"({"kind":"projectLoaded","name":"demo","version":1})"));
  // The player's own refusals come back as their texts.
  EXPECT_EQ(created->native->post("").error(), "an argument is null, empty or out of range");
  // The message is 2^24 + 1 bytes long, one byte more than 16 MiB.
  EXPECT_EQ(created->native->post(std::string(16777217, ' ')).error(), "the message is larger than the player takes");
}

TEST(RealPlayer, OffscreenFramesAndTheShellsRefusals) {
  auto state = realState();
  auto created = player::create_player(*state, true, std::nullopt, 0);
  ASSERT_TRUE(created.ok()) << created.error();
  auto& native = *created->native;
  ASSERT_TRUE(native.post(R"({"kind":"project","project":{"background":[10,20,30,255]}})").ok());
  // Waits until the project is loaded, so that the frame below is drawn with its background.
  readUntil(created->events, [](const Json& e) { return kindIs(e, "projectLoaded"); });
  auto wide = native.render_offscreen(16384, 1, 0);
  ASSERT_TRUE(wide.ok()) << wide.error();
  ASSERT_EQ(wide->bytes().size(), 16384u * 4);
  // The last four bytes are the rightmost pixel; finding the background colour there shows that
  // the widest allowed row is filled to its end.
  EXPECT_EQ(std::vector<uint8_t>(wide->bytes().end() - 4, wide->bytes().end()), (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(native.render_offscreen(0, 4, 0).error(), "an argument is null, empty or out of range");
  EXPECT_EQ(native.render_offscreen(16385, 1, 0).error(), "an offscreen frame is at most 16384 pixels on a side");
  // The explicit length of 4 keeps the nul inside the string. Its position is counted from zero,
  // hence 3.
  EXPECT_EQ(native.export_cancel(std::string("abc\0", 4)).error(), "nul byte found in provided data at position: 3");
  EXPECT_TRUE(native.export_cancel("abc").ok());
  auto recording = native.recording();
  ASSERT_TRUE(recording.ok());
  // Having no recording is a successful, empty answer and not an error.
  EXPECT_FALSE(recording->has_value());
  // A 2 by 2 frame at four bytes a pixel takes 16 bytes, so this is one short.
  std::vector<uint8_t> fifteen(15);
  EXPECT_EQ(native.frame_in(0, 0, {fifteen, 2, 2, 2, 2}).error(), "a frame's pixels do not fill its size");
  EXPECT_TRUE(player::clock_ns(native.entry()).has_value());
}

TEST(RealPlayer, ReleasingThePlayerStopsItsAudioFirst) {
  auto state = realState();
  auto created = player::create_player(*state, true, std::nullopt, 0);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(created->native->start_audio(std::nullopt).ok());
  // Also takes the start event out of the channel; otherwise the second `readUntil` would stop at
  // it instead of at the stop event.
  auto started = readUntil(created->events, [](const Json& e) { return kindIs(e, "audioDevice"); });
  ASSERT_FALSE(started.empty());
  // The player goes first, while the queue can still take its last event. Releasing the queue
  // afterwards lets the receiver end instead of waiting for more.
  created->native.reset();
  created->queue.reset();
  // The audio stop is queued before the teardown, so its event is the last word of the player.
  auto rest = readUntil(created->events, [](const Json& e) { return kindIs(e, "audioDevice"); });
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(Json::parse(rest.back())["change"], "stopped");
}

TEST(RealPlayer, TwentyStartsAndStopsLeaveNothingBehind) {
  shell::player::compositor::record_context(shell::player::compositor::Caps{});
  auto state = realState();
  auto link = std::make_shared<webview::WebviewLink>();
  for (uint64_t cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    // `start` returns an error or nothing, so `std::nullopt` means success.
    ASSERT_EQ(player::start(nullptr, *state, webview::Channel(link, cycle)), std::nullopt);
    auto running = state->running();
    ASSERT_TRUE(running.ok());
    ASSERT_TRUE((*running)->post(R"({"kind":"project","project":{}})").ok());
    // Drops this test's own reference to the player before the stop, so that resetting `taken`
    // below is not held up by it.
    running.value().reset();
    auto taken = player::stop(*state, std::nullopt);
    ASSERT_NE(taken, nullptr);
    taken.reset();
    EXPECT_EQ(state->running().error(), "the player is not running");
  }
  // Clears the context recorded at the top, so it does not carry over into later tests.
  shell::player::compositor::record_context(std::nullopt);
}

// ALSA with an empty configuration lists no output device at all.
TEST(RealPlayer, AnEmptyDeviceListGivesANullDevicePlayerAndSaysSo) {
  // `mkstemp` writes the final name into this array, so it cannot be a string literal. The file it
  // creates stays empty and serves as the configuration.
  char path[] = "/tmp/tavrin-alsa-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("ALSA_CONFIG_PATH", path, 1);
  // With this variable unset and `false` passed below, the null device can be put down to the
  // empty device list.
  unsetenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO");
  auto state = realState();
  auto created = player::create_player(*state, false, std::nullopt, 0);
  // Removed before the assertion, which would leave the test early on failure and the file behind.
  unlink(path);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(created->null_device);
  auto seen = readUntil(created->events, [](const Json& e) { return kindIs(e, "diagnostic"); });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), R"({"kind":"diagnostic","level":"info","message":"no audio output device was found, so the player plays to the null device","version":1})");
}

}  // namespace
}  // namespace tavrin::host_test
