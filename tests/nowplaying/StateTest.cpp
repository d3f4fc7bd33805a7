/*
 * Checks the now-playing state without a bus or a page. Each update goes through apply together
 * with a time chosen by the test, so minutes pass without sleeping; apply compares it with the
 * position expected from the update before and tells new titles, status changes and seeks apart.
 * Position, playback status and metadata are then read back from the same state. The conversion to
 * microseconds, the track id prefix and the command payloads are checked on their own.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <cmath>
#include <limits>

#include "now_playing/command.h"
#include "now_playing/mpris_state.h"

namespace tavrin::shell::now_playing {
namespace {

using mpris_state::Clock;
using mpris_state::State;
using mpris_state::Update;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One update and what apply must report for it. The steps share one State, so each expectation
// depends on the rows above it and rows cannot be reordered freely.
struct ApplyStep {
  const char* what;
  Clock::duration at;  // after the start
  Update update;
  // The new position in microseconds, or nothing when the update is no seek.
  std::optional<int64_t> seeked;
  bool titleChanged;
  bool statusChanged;
  // Goes up by one with each title change and stays the same for seeks and pauses.
  uint64_t serial;
};

TEST(NowPlayingState, ApplyTellsNewTracksStatusChangesAndSeeks) {
  // While playing, the expected position is the last one plus the time passed. Row two expects
  // 10.0 + 2 = 12.0, so 12.3 is close enough; row three expects 12.3 + 2 = 14.3, so 14.9 is a
  // seek. The pause at 30 was expected at 15.9, so it is a seek and a status change at once. The
  // last row expects 2.0 and gets -5.0, taken as 0.
  const std::vector<ApplyStep> steps = {
      {"first update", seconds(0), {"A", 10.0, true}, std::nullopt, true, true, 1},
      {"12.3 s two seconds later is 0.3 off", seconds(2), {"A", 12.3, true}, std::nullopt, false, false, 1},
      {"0.6 off is a seek", seconds(4), {"A", 14.9, true}, 14'900'000, false, false, 1},
      {"pause at 30", seconds(5), {"A", 30.0, false}, 30'000'000, false, true, 1},
      {"a minute paused at 30 is no seek", seconds(67), {"A", 30.0, false}, std::nullopt, false, false, 1},
      {"paused then 45 is a seek", seconds(68), {"A", 45.0, false}, 45'000'000, false, false, 1},
      {"a new title never seeks", seconds(69), {"B", 0.0, false}, std::nullopt, true, false, 2},
      {"the same title after another counts again", seconds(70), {"A", 0.0, false}, std::nullopt, true, false, 3},
      {"an empty title is a title", seconds(71), {"", 0.0, true}, std::nullopt, true, true, 4},
      {"an empty title equals an empty title", seconds(72), {"", 1.0, true}, std::nullopt, false, false, 4},
      {"negative seeks are taken as 0", seconds(73), {"", -5.0, true}, 0, false, false, 4},
  };
  State state;
  const Clock::time_point start = Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto changes = state.apply(step.update, start + step.at);
    EXPECT_EQ(changes.seeked, step.seeked);
    EXPECT_EQ(changes.title_changed, step.titleChanged);
    EXPECT_EQ(changes.status_changed, step.statusChanged);
    EXPECT_EQ(state.serial, step.serial);
    // Stops before the next line would read an optional without a value. An empty title still
    // counts as a value.
    ASSERT_TRUE(state.title.has_value());
    EXPECT_EQ(*state.title, step.update.title);
  }
}

TEST(NowPlayingState, HalfASecondOffIsNoSeekAndMoreIsOne) {
  // Two seconds after 10.0 the state expects 12.0. A difference of exactly 0.5 in either direction
  // is tolerated, and 0.6 is a seek to the reported position.
  for (auto [reported, seeked] : {std::pair<double, std::optional<int64_t>>{12.5, std::nullopt},
                                  {11.5, std::nullopt}, {12.6, 12'600'000}, {11.4, 11'400'000}}) {
    SCOPED_TRACE(reported);
    // A fresh state for each case, so that one case's seek does not move the next one's starting
    // point.
    State state;
    const Clock::time_point start = Clock::now();
    state.apply({"A", 10.0, true}, start);
    EXPECT_EQ(state.apply({"A", reported, true}, start + seconds(2)).seeked, seeked);
  }
}

TEST(NowPlayingState, AClockThatGoesBackCountsAsNoTime) {
  State state;
  const Clock::time_point start = Clock::now();
  state.apply({"A", 10.0, true}, start);
  // Negative elapsed time is taken as zero, so 10.0 is still expected and 10.2 is only 0.2 off.
  // Counting the five seconds backwards would expect 5.0 and report a seek.
  EXPECT_FALSE(state.apply({"A", 10.2, true}, start - seconds(5)).seeked);
  // The last update was at start - 5 s, so this asks for a moment one second before it and gets
  // the reported position unchanged.
  EXPECT_EQ(state.position(start - seconds(6)), 10'200'000);
}

TEST(NowPlayingState, PositionRisesWhilePlayingOnly) {
  State state;
  // Before the first update there is no title: the position is 0 and the status is Stopped, not
  // Paused.
  EXPECT_EQ(state.position(Clock::now()), 0);
  EXPECT_EQ(state.playback_status(), "Stopped");
  const Clock::time_point start = Clock::now();
  state.apply({"A", 1.0, true}, start);
  EXPECT_EQ(state.playback_status(), "Playing");
  // 1.0 s reported plus 1.5 s of playing gives 2.5 s.
  EXPECT_EQ(state.position(start + milliseconds(1500)), 2'500'000);
  state.apply({"A", 3.0, false}, start + seconds(2));
  EXPECT_EQ(state.playback_status(), "Paused");
  // 58 seconds after the pause the position is still the reported 3.0 s.
  EXPECT_EQ(state.position(start + seconds(60)), 3'000'000);
}

TEST(NowPlayingState, MicrosecondsRoundHalvesAwayAndSaturate) {
  struct Case {
    double seconds;
    int64_t micros;
  };
  // Negative values and NaN become 0. Half a microsecond rounds up to 1 and 0.4 rounds down to 0.
  // 1e13 seconds would be 1e19 microseconds, more than int64_t holds (about 9.2e18), so it stops
  // at the maximum, as infinity does.
  const std::vector<Case> cases = {
      {0.0, 0},
      {-0.0, 0},
      {-1.5, 0},
      {std::nan(""), 0},
      {0.0000005, 1},
      {0.0000004, 0},
      {12.6, 12'600'000},
      {1e13, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(mpris_state::to_micros(c.seconds), c.micros);
  }
}

TEST(NowPlayingState, TrackIdsTakeTheIdentifiersFirstTwoLabelsAsValidPathElements) {
  struct Case {
    const char* identifier;
    const char* prefix;
  };
  // Labels are split at the dots and those after the second are ignored. A character not allowed
  // in an object path, such as the hyphen, becomes an underscore, and so does an empty or absent
  // label: "single" has no second one, and ".odd..name" starts with an empty one.
  const std::vector<Case> cases = {
      {"app.tavrin.desktop", "/app/tavrin/Track"},
      {"com.my-company.player", "/com/my_company/Track"},
      {"org.x", "/org/x/Track"},
      {"single", "/single/_/Track"},
      {".odd..name", "/_/odd/Track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    std::string prefix = mpris_state::track_id_prefix(c.identifier);
    EXPECT_EQ(prefix, c.prefix);
    // The prefix is used with a slash and a number after it, so the whole path is checked, not the
    // prefix alone.
    EXPECT_TRUE(g_variant_is_object_path((prefix + "/12").c_str()));
  }
}

// The dictionary's entries as text, for comparison.
std::map<std::string, std::string> entries(GVariant* metadata) {
  std::map<std::string, std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, metadata);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, while the value is a new reference that must be
  // released in each round.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // Printing with types is what puts "objectpath" before the track id in the expected texts.
    gchar* printed = g_variant_print(value, TRUE);
    out[key] = printed;
    g_free(printed);
    g_variant_unref(value);
  }
  // Takes over the caller's reference, so the result of metadata() can be passed in directly and
  // must not be used afterwards.
  g_variant_unref(metadata);
  return out;
}

TEST(NowPlayingState, MetadataHoldsTrackIdTitleAndArtworkOnlyWhileThereIsATitle) {
  State state;
  EXPECT_TRUE(entries(state.metadata()).empty());
  state.art_url = "file:///a.png";
  EXPECT_TRUE(entries(state.metadata()).empty()) << "no title, no metadata";
  state.apply({"", 0, false}, Clock::now());
  EXPECT_EQ(entries(state.metadata()),
            (std::map<std::string, std::string>{{"mpris:trackid", "objectpath '/app/tavrin/Track/1'"},
                                                {"xesam:title", "''"},
                                                {"mpris:artUrl", "'file:///a.png'"}}));
  // Without artwork the key is left out rather than sent empty. The new title also moves the track
  // id from 1 to 2.
  state.art_url.reset();
  state.apply({"Song", 0, false}, Clock::now());
  EXPECT_EQ(entries(state.metadata()),
            (std::map<std::string, std::string>{{"mpris:trackid", "objectpath '/app/tavrin/Track/2'"},
                                                {"xesam:title", "'Song'"}}));
}

TEST(NowPlayingCommand, PayloadsCarryTheCommandsWord) {
  using command::Command;
  const std::vector<std::pair<Command, const char*>> cases = {
      {Command::Pause, R"({"command":"pause"})"},
      {Command::Play, R"({"command":"play"})"},
      {Command::Restart, R"({"command":"restart"})"},
      {Command::Toggle, R"({"command":"toggle"})"},
      {Command::Stop, R"({"command":"stop"})"},
  };
  // The whole serialized text is compared, so an extra field would fail as well as a wrong word.
  for (const auto& [which, json] : cases) EXPECT_EQ(command::payload(which).dump(), json);
}

}  // namespace
}  // namespace tavrin::shell::now_playing
