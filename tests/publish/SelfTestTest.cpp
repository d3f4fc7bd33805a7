// The self-test's pattern and loopback sources and its echo target.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frames/self_test.h"
#include "support/FrameLog.h"

namespace tavrin::shell::frames {
namespace {

using testing::FrameLog;
using Colour = std::array<uint8_t, 4>;

// The four bytes are in the order they lie in the pixel buffer, so red must be stored as 255, 0,
// 0, 255. A buffer with its first and third bytes swapped would show up as red and blue blocks
// trading places.
constexpr Colour kRedPixel{255, 0, 0, 255};
constexpr Colour kGreenPixel{0, 255, 0, 255};
constexpr Colour kBluePixel{0, 0, 255, 255};
constexpr Colour kYellowPixel{255, 255, 0, 255};

// Rows are taken as tightly packed, four bytes a pixel: at width 3, pixel (1, 1) starts at byte (1
// * 3 + 1) * 4 = 16. Nothing checks the bounds, so callers must keep x and y inside a picture of
// the full size. Widening y first does the multiplication in size_t.
Colour colourAt(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t x, uint32_t y) {
  const size_t at = (size_t{y} * width + x) * 4;
  return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

// The quadrant every pixel must have: the right and bottom blocks take the odd column and row.
void expectQuadrants(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  // Checked first because colourAt indexes without bounds checks; a short buffer ends this helper
  // before the loops read past it.
  ASSERT_EQ(pixels.size(), size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Integer division gives the smaller half to the left: at width 5 the split is at 2, so
      // columns 0 and 1 are left and 2 to 4 are right. At width 1 the split is at 0 and there is
      // no left half.
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      const Colour want = bottom ? (right ? kYellowPixel : kBluePixel) : (right ? kGreenPixel : kRedPixel);
      ASSERT_EQ(colourAt(pixels, width, x, y), want) << x << "," << y << " of " << width << " x " << height;
    }
  }
}

// The source size is twice the frame size so that a test can tell the two apart: a 2 x 1 frame
// carries 4 x 2, and mixing up the fields would fail the echo test.
FrameHeader headerOf(uint32_t width, uint32_t height) { return {width, height, width * 2, height * 2, 5, 9}; }

TEST(SelfTestPattern, QuadrantsAtEvenAndOddSizes) {
  const auto even = draw_pattern(4, 2);
  EXPECT_EQ(colourAt(even, 4, 0, 0), kRedPixel);
  EXPECT_EQ(colourAt(even, 4, 3, 0), kGreenPixel);
  EXPECT_EQ(colourAt(even, 4, 0, 1), kBluePixel);
  EXPECT_EQ(colourAt(even, 4, 3, 1), kYellowPixel);
  // 3 × 3: column 0 and row 0 are the left and top halves; the middle column and row belong to the right and bottom.
  const auto odd = draw_pattern(3, 3);
  EXPECT_EQ(colourAt(odd, 3, 0, 0), kRedPixel);
  EXPECT_EQ(colourAt(odd, 3, 1, 0), kGreenPixel);
  EXPECT_EQ(colourAt(odd, 3, 0, 1), kBluePixel);
  EXPECT_EQ(colourAt(odd, 3, 1, 1), kYellowPixel);
  // The thin sizes drop whole quadrants: 1 x 2 is green over yellow, and 2 x 1 is blue beside
  // yellow.
  for (auto [width, height] : {std::pair{64u, 64u}, {16u, 16u}, {5u, 7u}, {1u, 1u}, {1u, 2u}, {2u, 1u}}) {
    expectQuadrants(draw_pattern(width, height), width, height);
  }
  // A 1 × 1 picture is the bottom-right block alone.
  EXPECT_EQ(colourAt(draw_pattern(1, 1), 1, 0, 0), kYellowPixel);
}

TEST(SelfTestPattern, IntervalsFollowTheRate) {
  // The interval is cut down to whole microseconds, not rounded: 1,000,000 / 60 is 16,666.67 and
  // becomes 16,666.
  EXPECT_EQ(pattern_interval(60), std::chrono::microseconds(16'666));
  EXPECT_EQ(pattern_interval(1), std::chrono::seconds(1));
  EXPECT_EQ(pattern_interval(7), std::chrono::microseconds(142'857));
  EXPECT_EQ(pattern_interval(2), std::chrono::microseconds(500'000));
}

TEST(SelfTestPattern, FramesAreFittedIntoTheRequestAndNeverEnlarged) {
  struct Case {
    uint32_t width, height, want_width, want_height;
  };
  // The picture is a 64 x 64 square, so the smaller requested side decides: 32 x 16 gives 16 x 16.
  // Requests above 64 on both sides, such as 2048 x 1000, stay at 64 x 64.
  for (const Case& c : {Case{32, 16, 16, 16}, Case{64, 64, 64, 64}, Case{2048, 1000, 64, 64}, Case{16, 2048, 16, 16},
                        Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    FrameLog log;
    SelfTest kind;
    auto source = kind.open("pattern", c.width, c.height, 60, log.callback());
    ASSERT_TRUE(source) << source.error();
    // Two frames show that the source keeps producing after its first one.
    ASSERT_TRUE(log.waitFor(2));
    (*source)->close();
    const size_t after_close = log.size();
    for (const Frame& frame : log.frames()) {
      EXPECT_EQ(frame.width, c.want_width);
      EXPECT_EQ(frame.height, c.want_height);
      EXPECT_EQ(frame.source_width, 64u);
      EXPECT_EQ(frame.source_height, 64u);
      expectQuadrants(frame.pixels, frame.width, frame.height);
    }
    EXPECT_EQ(log.size(), after_close);  // nothing once close answered
  }
}

TEST(SelfTestPattern, TheFirstFrameGoesOutAtOnceAndCloseDoesNotWaitOutASlowRate) {
  // Declared before the source and so destroyed after it: the callback holds a plain pointer to
  // the log, which must outlive whatever may call it.
  FrameLog log;
  auto source = open_pattern(64, 64, 1, log.callback());
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE(log.waitFor(1));
  // At one frame a second the thread is asleep now; close must still return (the test's own time-out catches
  // a hang) and no frame may follow it.
  (*source)->close();
  const size_t after_close = log.size();
  // Destroying a source that is already closed must also work and deliver nothing more.
  source->reset();
  EXPECT_EQ(log.size(), after_close);
}

TEST(SelfTestKind, ListsPatternThenLoopbackAndRefusesOtherIds) {
  SelfTest kind;
  EXPECT_EQ(kind.sources(), (std::vector<SourceEntry>{{"pattern", "pattern"}, {"loopback", "loopback"}}));
  EXPECT_FALSE(kind.availability());
  // The same object is also a publish target, so the question is repeated through that base.
  EXPECT_FALSE(static_cast<PublishTarget&>(kind).availability());
  // Ids must match exactly: a capital letter, a trailing space and an empty id are each refused,
  // and the message ends with the id as given.
  for (const std::string id : {"Pattern", "loopback ", "", "camera"}) {
    FrameLog log;
    auto opened = kind.open_watched(id, 64, 64, 30, log.callback(), [](bool) { ADD_FAILURE(); });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no self-test frame source " + id);
  }
  // A refused open must not leave a loopback registered.
  EXPECT_EQ(kind.loopbacks(), 0u);
}

TEST(SelfTestEcho, EveryOpenLoopbackGetsACopyOfEachFrameUntilItCloses) {
  SelfTest kind;
  FrameLog first, second;
  auto a = kind.open("loopback", 64, 64, 30, first.callback());
  auto b = kind.open_watched("loopback", 64, 64, 30, second.callback(), [](bool) { ADD_FAILURE(); });
  ASSERT_TRUE(a && b);
  // The echo is started as 1 x 1 yet takes 2 x 1 frames below: the size given at the start does
  // not limit what it accepts.
  auto echo = kind.start_with("out", 1, 1, 1, AudioOptions{});
  ASSERT_TRUE(echo);
  const std::vector<uint8_t> pixels{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE((*echo)->take(headerOf(2, 1), pixels));
  // Handed over on the publisher's thread: both have it when take answers.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  for (const Frame& frame : {first.frames()[0], second.frames()[0]}) {
    EXPECT_EQ(frame.pixels, pixels);
    EXPECT_EQ(frame.width, 2u);
    EXPECT_EQ(frame.height, 1u);
    EXPECT_EQ(frame.source_width, 4u);
    EXPECT_EQ(frame.source_height, 2u);
  }
  EXPECT_NE(first.frames()[0].pixels.data(), second.frames()[0].pixels.data());

  (*a)->close();
  ASSERT_TRUE((*echo)->take(headerOf(2, 1), pixels));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(kind.loopbacks(), 1u);
  (*b)->close();
  EXPECT_EQ(kind.loopbacks(), 0u);

  // Counted with or without anyone listening; an empty frame is handed on empty.
  ASSERT_TRUE((*echo)->take(headerOf(0, 0), {}));
  // Three takes are counted: two of 2 x 1 pixels and the empty one, which came after both
  // loopbacks had closed.
  EXPECT_EQ((*echo)->state(), (PublishState{3, std::nullopt, std::nullopt, 0}));
  (*echo)->stop();
  // A requested stop does not make is_stopped true, so it cannot serve to find out whether stop
  // was called.
  EXPECT_FALSE((*echo)->is_stopped());
  EXPECT_FALSE((*echo)->shared(std::nullopt, 64, 64));
}

TEST(SelfTestEcho, StartsOnEveryTargetCallWhateverTheArguments) {
  SelfTest kind;
  PublishTarget& target = kind;
  auto plain = target.start("", 0, 0, 0);
  auto with = target.start_with("x", 9999, 1, 600, AudioOptions{7, 0});
  ASSERT_TRUE(plain && with);
  // Each start makes a publication of its own, even on the same target.
  EXPECT_NE(plain->get(), with->get());
}

TEST(SelfTestCommand, RegistersKindAndTargetOnceAndOnlyWhenRequested) {
  Registry registry;
  auto refused = frames_self_test(registry, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the self-test was not requested");
  // A refusal must leave the registry untouched, under both entries.
  EXPECT_FALSE(registry.source_kind("selfTest"));
  EXPECT_FALSE(registry.publish_target("selfTest"));

  ASSERT_TRUE(frames_self_test(registry, true));
  auto kind = registry.source_kind("selfTest");
  ASSERT_TRUE(kind);
  auto target = registry.publish_target("selfTest");
  ASSERT_TRUE(target);
  // One object behind both entries: what is published reaches the kind's loopbacks.
  FrameLog log;
  auto loopback = (*kind)->open("loopback", 64, 64, 30, log.callback());
  ASSERT_TRUE(loopback);

  // Asking again succeeds but must keep the first object. A replacement would have its own
  // loopbacks, and the one opened above would stop receiving.
  ASSERT_TRUE(frames_self_test(registry, true));
  EXPECT_EQ(*registry.source_kind("selfTest"), *kind);
  EXPECT_EQ(registry.publish_target("selfTest"), target);
  auto echo = target->start("x", 1, 1, 1);
  ASSERT_TRUE(echo);
  ASSERT_TRUE((*echo)->take(headerOf(1, 1), std::vector<uint8_t>{9, 9, 9, 9}));
  EXPECT_EQ(log.size(), 1u);  // the loopback opened before the second call still receives
  (*loopback)->close();
}

// One thread opens and closes loopbacks while three threads, this one included, push frames
// through a single echo, so the list of loopbacks changes while takes are walking it.
TEST(SelfTestThreads, EchoTakesRaceLoopbackOpensAndCloses) {
  SelfTest kind;
  auto echo = kind.start_with("out", 1, 1, 1, AudioOptions{});
  ASSERT_TRUE(echo);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      auto loopback = kind.open("loopback", 1, 1, 1, [&](Frame frame) {
        if (frame.pixels.size() == 4) received.fetch_add(1);
      });
      ASSERT_TRUE(loopback);
      // Gives the publishers a chance to take a frame while this loopback is open.
      std::this_thread::yield();
      (*loopback)->close();
    }
    done = true;
  });
  const std::vector<uint8_t> pixel{1, 2, 3, 4};
  // A plain integer is enough here because only this thread touches it; the other two publishers
  // share the atomic counter.
  uint64_t taken = 0;
  std::vector<std::thread> publishers;
  std::atomic<uint64_t> taken_by_others{0};
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&] {
      while (!done) {
        ASSERT_TRUE((*echo)->take(headerOf(1, 1), pixel));
        taken_by_others.fetch_add(1);
      }
    });
  }
  while (!done) {
    ASSERT_TRUE((*echo)->take(headerOf(1, 1), pixel));
    ++taken;
  }
  churn.join();
  for (auto& publisher : publishers) publisher.join();
  // Exact only after the joins, when no take is under way. A frame count that was not updated
  // safely across threads would fall short of this sum.
  EXPECT_EQ((*echo)->state().frames, taken + taken_by_others.load());
  EXPECT_EQ(kind.loopbacks(), 0u);
  // Once every loopback closed, frames reach nobody.
  const uint64_t before = received.load();
  ASSERT_TRUE((*echo)->take(headerOf(1, 1), pixel));
  EXPECT_EQ(received.load(), before);
}

TEST(SelfTestThreads, PatternSourcesOpenAndCloseFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 20; ++i) {
        // Declared before the source, so the counter is still alive for any frame delivered while
        // the source is being destroyed.
        std::atomic<int> frames{0};
        auto source = open_pattern(32, 32, 60, [&frames](Frame frame) {
          if (frame.width == 32 && frame.pixels.size() == 32 * 32 * 4) frames.fetch_add(1);
        });
        if (!source) {
          // Workers only count failures; the verdict is given on the main thread once all of them
          // have joined.
          failures.fetch_add(1);
          continue;
        }
        (*source)->close();
        // Read after close has returned, so any later increase means that a frame slipped out
        // during or after the close.
        const int after_close = frames.load();
        source->reset();
        if (frames.load() != after_close) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavrin::shell::frames
