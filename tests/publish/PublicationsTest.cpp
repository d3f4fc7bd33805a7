// The publication table behind the publish commands: starts, frames, state and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frames/publications.h"
#include "frames/self_test.h"
#include "frames/sources.h"
#include "frames/wire.h"
#include "support/RecordingTarget.h"

namespace tavrin::shell::frames {
namespace {

using testing::RecordingTarget;

std::vector<uint8_t> wireFrame(uint32_t width, uint32_t height, uint32_t connection, uint8_t value = 7) {
  // The source size is three times the frame size, so that headers compared later show the two in
  // their right places: a 2 × 1 frame states 6 × 3.
  Frame frame{std::vector<uint8_t>(size_t{width} * height * 4, value), width, height, width * 3, height * 3};
  return encode_frame(frame, 11, connection);
}

class Publications : public ::testing::Test {
 protected:
  Registry registry;
  std::shared_ptr<Frames> frames = std::make_shared<Frames>(registry);
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();

  void SetUp() override { registry.add_publish_target("rec", target); }

  PublishStart startOf(uint32_t width = 64, uint32_t height = 48, uint32_t rate = 30) {
    return PublishStart{"rec", "out", width, height, rate, std::nullopt, std::nullopt};
  }
  uint32_t started(PublishStart request) {
    auto id = publish_start(*frames, request);
    // A failed start is recorded but does not end the test, and the 0 returned then matches no
    // publication, as ids begin at 1.
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
  size_t open() {
    // The table is changed by other threads in some tests, so even its size is read under its
    // mutex.
    std::lock_guard lock(frames->publications_mutex);
    return frames->publications.size();
  }
  size_t named() {
    // The names are a second table with a mutex of its own. Tests compare it with open() to see
    // that a start fills both and a stop or refusal leaves no name behind.
    std::lock_guard lock(frames->target_names_mutex);
    return frames->target_names.size();
  }
};

TEST_F(Publications, StartChecksComeBeforeTheTargetIsAsked) {
  struct Case {
    std::string target;
    uint32_t width, height, rate;
    std::string error;  // empty: started
  };
  // Both ends of each range are tried: 1 and 2048 pixels, 1 and 60 frames a second. The "nope" row
  // has a wrong width as well, and must still get the message about the name.
  const Case cases[] = {
      {"rec", 2048, 2048, 60, ""},
      {"rec", 1, 1, 1, ""},
      {"rec", 0, 10, 30, "a frame is 1 to 2048 pixels a side"},
      {"rec", 10, 2049, 30, "a frame is 1 to 2048 pixels a side"},
      {"rec", 4294967295u, 10, 30, "a frame is 1 to 2048 pixels a side"},
      {"rec", 10, 10, 61, "frames run at 1 to 60 a second"},
      {"rec", 10, 10, 0, "frames run at 1 to 60 a second"},
      // The name is looked up first, by exact bytes.
      {"nope", 0, 10, 30, "no publish target nope"},
      {"Rec", 10, 10, 30, "no publish target Rec"},
  };
  uint32_t last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                 std::to_string(c.rate));
    // Both counters are read before the start, because a refused request must change neither: it
    // may not ask the target to start, nor whether it is available.
    const size_t asked = target->asked();
    const int availability = target->availability_asked.load();
    auto id = publish_start(*frames, PublishStart{c.target, "out", c.width, c.height, c.rate, {}, {}});
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(*id, last + 1);  // ids rise by one; refusals use none
      last = *id;
      EXPECT_EQ(target->asked(), asked + 1);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), c.error);
      EXPECT_EQ(target->asked(), asked);
      EXPECT_EQ(target->availability_asked.load(), availability);
    }
  }
  // Two of the requests are good, so each table holds two entries.
  EXPECT_EQ(open(), 2u);
  EXPECT_EQ(named(), 2u);
}

TEST_F(Publications, AnUnavailableOrRefusingTargetLeavesNothingAndUsesNoId) {
  // Availability is asked before a start, so a target that is off is never asked to start a
  // sender.
  target->reason = UnavailableReason::Off;
  auto off = publish_start(*frames, startOf());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "rec is unavailable (Off)");
  EXPECT_EQ(target->asked(), 0u);

  // Now the target is available but fails to start. Its own message is passed on unchanged.
  target->reason = std::nullopt;
  target->refusal = "the NDI runtime could not create a sender";
  auto refused = publish_start(*frames, startOf());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the NDI runtime could not create a sender");
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(named(), 0u);
  // The counter holds the last id given out. A refused start must leave it at 0, which is why the
  // next good start gets 1.
  EXPECT_EQ(frames->next_connection.load(), 0u);

  target->refusal.clear();
  EXPECT_EQ(started(startOf()), 1u);
}

TEST_F(Publications, TheSeventeenthStartIsRefusedAndStartsNothing) {
  for (uint32_t i = 1; i <= 16; ++i) EXPECT_EQ(started(startOf()), i);
  auto seventeenth = publish_start(*frames, startOf());
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), "at most 16 frame connections may be open at once");
  // The full table is noticed before the target is asked, so the count stays at 16 and no sender
  // has to be stopped again.
  EXPECT_EQ(target->asked(), 16u);
  EXPECT_EQ(target->log->starts.load(), 16);
  // A place freed by a stop can be taken again.
  ASSERT_TRUE(publish_stop(*frames, 5, nullptr));
  // The stop frees a place but not the id: the new publication is 17, not 5. It is not 18 either,
  // since the refused start used none.
  EXPECT_EQ(started(startOf()), 17u);
}

// Several starts can find the table not yet full, start a sender each and then find the last place
// gone. The losers must stop what they started, or a sender would run on without an entry.
TEST_F(Publications, StartsRacingForTheLastPlacesStopWhatTheyStartedInVain) {
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!publish_start(*frames, startOf())) refused.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(open(), 16u);
  EXPECT_EQ(named(), 16u);
  // Six threads make five starts each and none is stopped by the test, so 16 of the 30 are kept
  // and 14 refused, whatever the order.
  EXPECT_EQ(refused.load(), 30 - 16);
  // Every publication a target started either is in the table or was stopped again.
  EXPECT_EQ(target->log->starts.load() - target->log->stops.load(), 16);
}

TEST_F(Publications, IdsAreSharedWithOpenedSources) {
  auto self_test = std::make_shared<SelfTest>();
  const uint32_t first = started(startOf());
  const uint32_t second = started(startOf());
  EXPECT_EQ(second, first + 1);
  // The source is opened with the kind directly, without registering it. It takes its id from the
  // same counter as publications, so an id names either a source or a publication, not both.
  auto source = frames->open_kind(self_test, "selfTest", "loopback", 64, 64, 30, [](std::vector<uint8_t>) { return true; },
                                  std::nullopt, unwatched());
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(*source, second + 1);
  EXPECT_EQ(started(startOf()), second + 2);
  frames->close(*source);
}

TEST_F(Publications, TheSampleRateIs48000UnlessGivenAndTheTapPassesUnchanged) {
  struct Case {
    std::optional<uint64_t> tap;
    std::optional<uint32_t> rate;
    uint32_t want_rate;
  };
  // Only a missing rate becomes 48000. A rate of 0 is a given value and passes as it is, and so
  // does a tap of 0, which is not the same as no tap.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 48000}, {7, std::nullopt, 48000}, {std::nullopt, 0, 0},
      {18446744073709551615ull, 44100, 44100}, {0, 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    PublishStart request = startOf(640, 360, 25);
    request.name = "my show";
    request.audio_tap = c.tap;
    request.sample_rate = c.rate;
    started(request);
    // The call is read through a reference into the target's list, so the lock is held until the
    // comparisons are done.
    std::lock_guard lock(target->mutex);
    const auto& call = target->calls.back();
    EXPECT_EQ(call.name, "my show");
    EXPECT_EQ(call.width, 640u);
    EXPECT_EQ(call.height, 360u);
    EXPECT_EQ(call.frames_per_second, 25u);
    EXPECT_EQ(call.audio.tap, c.tap);
    EXPECT_EQ(call.audio.sample_rate, c.want_rate);
  }
}

TEST_F(Publications, AFrameReachesItsPublicationAndAnswersTheStateAfterIt) {
  const uint32_t id = started(startOf());
  const auto bytes = wireFrame(2, 1, id, 9);
  auto state = publish_frame(*frames, bytes);
  ASSERT_TRUE(state) << state.error();
  // The answer already counts this frame. The tally and the 3 receivers are what the recording
  // target reports.
  EXPECT_EQ(*state, (PublishState{1, Tally{true, false}, 3, 0}));
  std::lock_guard lock(target->log->mutex);
  ASSERT_EQ(target->log->headers.size(), 1u);
  // The publication sees the header as sent: size, source size, number 11 and its own id.
  EXPECT_EQ(target->log->headers[0], (FrameHeader{2, 1, 6, 3, 11, id}));
  EXPECT_EQ(target->log->pixels[0], std::vector<uint8_t>(8, 9));
}

TEST_F(Publications, RefusedFramesChangeNothing) {
  const uint32_t id = started(startOf());
  const uint32_t stopped = started(startOf());
  // This leaves an id that was once open, which must be refused in the same words as one never
  // given out.
  ASSERT_TRUE(publish_stop(*frames, stopped, nullptr));
  auto short_frame = wireFrame(2, 2, id);
  short_frame.pop_back();
  auto bad_magic = wireFrame(1, 1, id);
  bad_magic[0] = 'X';
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // The first three rows fail on the bytes and the last three on the connection. The 2 × 2 frame
  // with a byte missing names an open publication, so its size alone is at fault.
  const Case cases[] = {
      {{}, "a frame starts with its 32-byte header"},
      {bad_magic, "a frame header starts with TVFR"},
      {short_frame, "a 2x2 frame is its header and 16 bytes of pixels"},
      {wireFrame(1, 1, 99), "no open publication 99"},
      {wireFrame(1, 1, stopped), "no open publication " + std::to_string(stopped)},
      {wireFrame(1, 1, 0), "no open publication 0"},
  };
  for (const Case& c : cases) {
    auto refused = publish_frame(*frames, c.bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  // From here the refusal comes from the publication itself, after the frame was decoded and the
  // id found. Its message is passed on, and the frame isn't counted.
  target->started.front()->refusal = "a frame published to NDI fits in 64x48 and holds its pixels";
  auto taken = publish_frame(*frames, wireFrame(1, 1, id));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "a frame published to NDI fits in 64x48 and holds its pixels");
  EXPECT_EQ(publish_state(*frames, id)->frames, 0u);
  EXPECT_EQ(open(), 1u);
}

TEST_F(Publications, StateAndStopOfIdsThatAreNotOpenAnswerNull) {
  EXPECT_EQ(publish_state(*frames, 1), std::nullopt);
  int player_told = 0;
  // The callback tells the player to stop feeding this id. It runs although the table has no such
  // entry.
  EXPECT_EQ(publish_stop(*frames, 1, [&] { ++player_told; }), std::nullopt);
  EXPECT_EQ(player_told, 1);  // told whether or not the id is open

  const uint32_t id = started(startOf());
  ASSERT_TRUE(publish_frame(*frames, wireFrame(1, 1, id)));
  EXPECT_EQ(publish_state(*frames, id)->frames, 1u);
  // Ended by itself: no state, but it stays until stopped, and the stop answers its last state.
  target->started.front()->stopped_by_itself = true;
  // A publication that ended by itself answers like an unknown id, yet still holds its place among
  // the 16 until someone stops it.
  EXPECT_EQ(publish_state(*frames, id), std::nullopt);
  EXPECT_EQ(open(), 1u);
  std::vector<std::string> order;
  // The callback looks at the table while the stop is under way: the entry must still be there
  // when the player is told, and gone when publish_stop returns.
  auto last = publish_stop(*frames, id, [&] {
    order.push_back("player");
    EXPECT_EQ(open(), 1u);  // the player is told before the publication goes
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->frames, 1u);
  EXPECT_EQ(order, std::vector<std::string>{"player"});
  // The publication's own journal shows one frame taken and then one stop, so the stop did reach a
  // publication that had already ended.
  EXPECT_EQ(target->log->noted(), (std::vector<std::string>{"take out", "stop out"}));
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(named(), 0u);
  // A second stop finds nothing and must not stop the sender again.
  EXPECT_EQ(publish_stop(*frames, id, nullptr), std::nullopt);
  EXPECT_EQ(target->log->stops.load(), 1);
}

TEST_F(Publications, FramesStartsStopsAndPageLoadsFromManyThreadsKeepTheTablesTogether) {
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  // Frames from the web UI and from the player's relay to whatever ids may be open.
  threads.emplace_back([&] {
    // The ids run from 1 to 40 and round again, so frames may meet publications that are open,
    // stopped or not yet started. A refusal is an expected outcome here.
    for (uint32_t n = 0; !done; ++n) {
      if (publish_frame(*frames, wireFrame(1, 1, 1 + n % 40))) taken.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    for (uint32_t n = 0; !done; ++n) {
      // A new callback is made on each pass, so its lookup by id races with starts, stops and page
      // loads too.
      auto deliver = player_deliver(frames, 1 + n % 40);
      if (deliver(Frame{std::vector<uint8_t>(4, 1), 1, 1, 1, 1})) taken.fetch_add(1);
      player_publication(*frames, "rec");
      publish_state(*frames, 1 + n % 40);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (uint32_t n = 0; !done; ++n) {
        if (auto id = publish_start(*frames, startOf())) {
          // One start in three is stopped by its own thread. The rest stay open until a page load
          // clears them, so both ways of ending a publication race with each other.
          if (n % 3 == 0) publish_stop(*frames, *id, nullptr);
        }
      }
    });
  }
  for (int round = 1; round <= 40; ++round) {
    // Each page load finds new starts (a full table refuses them only until the next page load).
    while (target->log->starts.load() < round * 4) std::this_thread::yield();
    clear_for_page_load(*frames, nullptr);
  }
  // The loops end only when this is set, so it has to come before the joins. The tables are
  // compared after the joins, when nothing changes them any more.
  done = true;
  for (auto& thread : threads) thread.join();
  std::lock_guard publications(frames->publications_mutex);
  std::lock_guard names(frames->target_names_mutex);
  // Every open publication keeps its target's name. (A page load that falls between a start's two steps may
  // leave a name without a publication, which the player's lookup skips.)
  for (const auto& [id, publication] : frames->publications) EXPECT_TRUE(frames->target_names.contains(id)) << id;
  // The limit must hold under the race as well, not just when starts come one after another.
  EXPECT_LE(frames->publications.size(), 16u);
  // Every publication a target started is either still open or was stopped, once.
  EXPECT_EQ(target->log->starts.load() - target->log->stops.load(), static_cast<int>(frames->publications.size()));
}

}  // namespace
}  // namespace tavrin::shell::frames
