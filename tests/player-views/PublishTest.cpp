// The publisher's slots: which sinks it takes, when it lets them go, and what it reports.
#include <gtest/gtest.h>

#include <functional>

#include "views/PlayerPublish.h"

namespace tavrin::player {
namespace {

// Passed to a sink as its user pointer, so the count can be read after the publisher itself is
// gone.
struct SinkLog {
  int released = 0;
};

// Builds a mode 0 sink that attach accepts, so a test need change only what it is about. A log
// given here must outlive the publisher, because released can still run when the publisher is
// destroyed.
TavrinPlayerPublishSink readBackSink(SinkLog* log = nullptr) {
  TavrinPlayerPublishSink sink{};
  sink.size = sizeof sink;
  sink.user = log;
  sink.mode = 0;
  // This rate and the longest side below sit right at the accepted limit: the refusal cases use 31
  // and 961.
  sink.framesPerSecond = 30;
  sink.maxSide = 960;
  sink.frame = [](void*, const TavrinPlayerFrame*, uint64_t) {};
  sink.released = [](void* user) {
    // Tests that do not count releases pass no log, so user is null here.
    if (user) ++static_cast<SinkLog*>(user)->released;
  };
  return sink;
}

TEST(PlayerPublish, AttachRefusesBadTargetsAndSinks) {
  struct Case {
    const char* name;
    TavrinPlayerPublishTarget target;
    std::function<void(TavrinPlayerPublishSink&)> change;
    TavrinPlayerStatus expected;
  };
  // Each row starts from the accepted sink and spoils one thing, so a refusal can only come from
  // that change. The last row instead describes a whole shared texture sink.
  const Case cases[] = {
      {"target 3", 3, [](auto&) {}, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"record of 119 bytes", 0, [](auto& s) { s.size = 119; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"mode 2", 0, [](auto& s) { s.mode = 2; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"rate 31 in mode 0", 0, [](auto& s) { s.framesPerSecond = 31; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"longest side 961", 0, [](auto& s) { s.maxSide = 961; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"longest side 0", 0, [](auto& s) { s.maxSide = 0; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"shared texture at 60 fps", 2,
       [](auto& s) {
         // The texture record is filled in and 60 fps goes with mode 1, so the expected answer is
         // "not implemented" and not "invalid argument".
         s.mode = 1;
         s.framesPerSecond = 60;
         s.texture.size = sizeof s.texture;
         s.texture.handle = 5;
         s.texture.width = 64;
         s.texture.height = 64;
       },
       TAVRIN_PLAYER_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    // A new publisher and log for each row keep one case from affecting the next.
    PlayerPublish publish;
    SinkLog log;
    TavrinPlayerPublishSink sink = readBackSink(&log);
    c.change(sink);
    EXPECT_EQ(publish.attach(c.target, sink), c.expected) << c.name;
    EXPECT_FALSE(publish.attached()) << c.name;
    EXPECT_EQ(log.released, 0) << c.name << ": a sink never taken is never let go";
  }
}

TEST(PlayerPublish, EverySinkIsLetGoExactlyOnce) {
  // Declared outside the block, since the third sink is let go only when the publisher is
  // destroyed at the block's end.
  SinkLog first, second, third;
  {
    PlayerPublish publish;
    ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, readBackSink(&first)), TAVRIN_PLAYER_OK);
    // Attaching to an occupied slot lets the old sink go before attach returns, which the next
    // line relies on.
    ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, readBackSink(&second)), TAVRIN_PLAYER_OK);
    EXPECT_EQ(first.released, 1) << "replaced";
    EXPECT_EQ(publish.detach(TAVRIN_PLAYER_PUBLISH_NDI), TAVRIN_PLAYER_OK);
    // The second detach finds nothing to release, so second.released must still be 1 below.
    EXPECT_EQ(publish.detach(TAVRIN_PLAYER_PUBLISH_NDI), TAVRIN_PLAYER_OK) << "an empty slot";
    EXPECT_EQ(publish.detach(3), TAVRIN_PLAYER_INVALID_ARGUMENT);
    EXPECT_EQ(second.released, 1) << "detached";
    ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_SPOUT, readBackSink(&third)), TAVRIN_PLAYER_OK);
    EXPECT_TRUE(publish.attached());
  }
  EXPECT_EQ(third.released, 1) << "the publisher's end";
  // One release each from the first two sinks: the publisher's end must not release them again.
  EXPECT_EQ(first.released + second.released, 2);
}

TEST(PlayerPublish, StatesComeInTargetOrderWithTheSinksTally) {
  PlayerPublish publish;
  TavrinPlayerPublishSink tallied = readBackSink();
  tallied.state = [](void*, int32_t* first, int32_t* second) {
    *first = 4;
    *second = 9;
  };
  // NDI is attached before Syphon, so a list in attach order would fail the checks below.
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, tallied), TAVRIN_PLAYER_OK);
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_SYPHON, readBackSink()), TAVRIN_PLAYER_OK);
  const auto states = publish.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].target, TAVRIN_PLAYER_PUBLISH_SYPHON);
  // A sink without a state callback reports -1 for both numbers, which keeps it apart from a real
  // tally of 0.
  EXPECT_EQ(states[0].first, -1);
  EXPECT_EQ(states[0].second, -1);
  EXPECT_EQ(states[1].target, TAVRIN_PLAYER_PUBLISH_NDI);
  EXPECT_EQ(states[1].mode, 0u);
  EXPECT_EQ(states[1].first, 4);
  EXPECT_EQ(states[1].second, 9);
  publish.clear();
  EXPECT_TRUE(publish.states().empty());
  EXPECT_FALSE(publish.attached());
}

TEST(PlayerPublish, DueFramesFollowTheSinksRate) {
  PlayerPublish publish;
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, readBackSink()), TAVRIN_PLAYER_OK);
  // Sums every outcome a frame can have. A frame whose read-back is still pending is in none of
  // the three, so the sum stays 0 after the first publish. Slot 0 of the list is the only sink
  // attached.
  const auto offered = [&] {
    const auto s = publish.states().at(0);
    return s.published + s.skipped + s.failed;
  };
  // A canvas that is never read back: each due frame leaves a read-back pending, so later ones are skips.
  PublishCanvas canvas;
  canvas.format = "rgba8unorm";
  canvas.width = 4;
  canvas.height = 4;
  // Drops the completion callback, so the first read-back stays in flight for the whole test.
  canvas.read = [](PublishCanvas::Done) {};
  publish.publish(canvas, 1'000'000'000);
  EXPECT_EQ(offered(), 0u) << "the first read-back is in flight";
  // At 30 fps frames are about 33.3 ms apart, so a frame after 1 ms is not due and is not counted
  // at all.
  publish.publish(canvas, 1'001'000'000);  // 1 ms later at 30 fps
  EXPECT_EQ(offered(), 0u);
  // 40 ms after the first frame the next one is due, but the pending read-back turns it into a
  // skip.
  publish.publish(canvas, 1'040'000'000);
  EXPECT_EQ(offered(), 1u) << "due while the read-back is pending";
  canvas.format = "rgba16float";
  // Almost a second later a frame is long due, so the unchanged sum comes from the format and not
  // from the rate.
  publish.publish(canvas, 2'000'000'000);
  EXPECT_EQ(offered(), 1u) << "a float canvas is not published";
}

TEST(PlayerPublish, NextDueKeepsTheCadenceButNeverFallsBehindNow) {
  // The due time 1000 plus the interval 100 gives 1100, still ahead of now at 1020, so the cadence
  // holds.
  EXPECT_EQ(PlayerPublish::nextDue(1000, 100, 1020), 1100u);
  // Here 1100 is already behind now at 1500. The result is now plus half an interval, 1500 + 50 =
  // 1550, so missed frames are not made up in a burst.
  EXPECT_EQ(PlayerPublish::nextDue(1000, 100, 1500), 1550u);
  EXPECT_EQ(PlayerPublish::nextDue(0, 33'333'333, 0), 33'333'333u);
}

TEST(PlayerPublish, TargetNames) {
  const std::pair<TavrinPlayerPublishTarget, const char*> names[] = {
      {0, "spout"}, {1, "syphon"}, {2, "ndi"}, {5, "unknown"}};
  for (const auto& [target, name] : names) EXPECT_EQ(toString(target), name);
  for (TavrinPlayerSharedTextureKind kind = 0; kind < 4; ++kind) EXPECT_FALSE(importsSharedTexture(kind));
}

}  // namespace
}  // namespace tavrin::player
