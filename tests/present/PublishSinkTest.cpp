// Publication without a GPU: the canvases are fixed images whose read-backs the test settles itself.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "views/PlayerPublish.h"

namespace tavrin::player {
namespace {

// PlayerPublish is driven with hand-made canvases and hand-picked times, so rate, skipping,
// failure and release can be checked exactly. A publish that is due calls the canvas's `read` and
// leaves a completion in HeldCanvas; settling it delivers the frame to the sink, which writes to
// the log, or reports a failed map. What a publish did is therefore seen in three places: the
// pending completions, the publisher's counts and the log. The final test settles inside `read`
// instead and runs attach, detach and states on other threads.
struct PublishLog {
  int released = 0;
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<TavrinPlayerFrame> frames;
  std::vector<uint64_t> times;
};

// Declare the log before the publisher: letting the sink go, the publisher writes to it.
TavrinPlayerPublishSink cpuSink(PublishLog* log, uint32_t rate = 30, uint32_t maxSide = 960) {
  TavrinPlayerPublishSink sink{};
  sink.size = sizeof sink;
  sink.user = log;
  sink.mode = 0;
  sink.framesPerSecond = rate;
  sink.maxSide = maxSide;
  sink.frame = [](void* user, const TavrinPlayerFrame* frame, uint64_t timeNs) {
    auto* l = static_cast<PublishLog*>(user);
    l->frames.push_back(*frame);
    // The rows are copied out during the callback, bytesPerRow times height bytes, so the tests
    // can check every pixel after the read-back's memory is gone.
    l->pixels.emplace_back(frame->pixels, frame->pixels + size_t(frame->bytesPerRow) * frame->height);
    l->times.push_back(timeNs);
  };
  sink.released = [](void* user) { ++static_cast<PublishLog*>(user)->released; };
  return sink;
}

// A canvas of one colour whose read-backs wait in `pending` until the test settles them.
struct HeldCanvas {
  HeldCanvas(uint32_t width, uint32_t height, std::array<uint8_t, 4> pixel, const char* format = "rgba8unorm") {
    pitch = readbackRowPitch(width);
    // Bytes past width * 4 in a row stay 0, so code that took the rows as tightly packed would
    // show up as wrong pixels.
    rows.assign(pitch * height, 0);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) std::copy(pixel.begin(), pixel.end(), rows.begin() + y * pitch + x * 4);
    canvas.format = format;
    canvas.width = width;
    canvas.height = height;
    // The lambda captures `this`, so a HeldCanvas must stay at its address for as long as its
    // canvas can be read.
    canvas.read = [this](PublishCanvas::Done done) { pending.push_back(std::move(done)); };
  }
  void settle(bool mapped = true) {
    // The list is emptied before any completion runs, so a read-back begun from inside one would
    // wait for the next settle and not disturb this loop.
    auto taken = std::exchange(pending, {});
    // The view and its rows are valid only during the calls below. Its last field says that the
    // bytes are stored blue first; a null view stands for a failed map.
    const PlayerTextureRows view{rows.data(), pitch, canvas.width, canvas.height,
                                 canvas.format == "bgra8unorm" || canvas.format == "bgra8unorm-srgb"};
    for (auto& done : taken) done(mapped ? &view : nullptr);
  }
  uint64_t pitch = 0;
  std::vector<uint8_t> rows;
  PublishCanvas canvas;
  std::vector<PublishCanvas::Done> pending;
};

// Needs at least one attached sink, as at(0) throws on an empty list.
PublishState stateOf(const PlayerPublish& publish) { return publish.states().at(0); }

TEST(PublishAttach, RecordsAreCheckedAndSharedTexturesRefusedWithFour) {
  struct Case {
    const char* name;
    std::function<void(TavrinPlayerPublishSink&)> change;
    TavrinPlayerStatus expected;
  };
  // Mode 0 takes 1 to 30 frames per second and a longest side of 1 to 960, so 0, 31 and 961 sit
  // just outside, and the last case has both upper limits at once.
  const Case cases[] = {
      {"mode 0 rate 31", [](auto& s) { s.framesPerSecond = 31; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"mode 0 rate 0", [](auto& s) { s.framesPerSecond = 0; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"longest side 0", [](auto& s) { s.maxSide = 0; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"longest side 961", [](auto& s) { s.maxSide = 961; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"mode 0 without a frame callback", [](auto& s) { s.frame = nullptr; }, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"mode 1 rate 60, a valid texture",
       [](auto& s) {
         s.mode = 1;
         s.framesPerSecond = 60;
         // A well-formed record with handle 77, at a rate mode 0 would refuse: the answer is "not
         // implemented", not "invalid".
         s.texture = {sizeof s.texture, 1, 77, 640, 360, 0, 0, 0, {}};
       },
       TAVRIN_PLAYER_NOT_IMPLEMENTED},
      {"mode 1 with a malformed texture",
       [](auto& s) {
         s.mode = 1;
         // The handle is 0, so the record is reported as invalid although mode 1 would be refused
         // anyway.
         s.texture = {sizeof s.texture, 1, 0, 640, 360, 0, 0, 0, {}};
       },
       TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"mode 0 rate 30, longest side 960", [](auto&) {}, TAVRIN_PLAYER_OK},
  };
  for (const Case& c : cases) {
    PublishLog log;
    PlayerPublish publish;
    TavrinPlayerPublishSink sink = cpuSink(&log);
    c.change(sink);
    // Each case has its own publisher, so attached() reflects this one attach.
    EXPECT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_SPOUT, sink), c.expected) << c.name;
    EXPECT_EQ(publish.attached(), c.expected == TAVRIN_PLAYER_OK) << c.name;
  }
}

TEST(PublishDue, FramesComeAtTheSinksRateAndOnlyFromEightBitCanvases) {
  PublishLog log;
  PlayerPublish publish;
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, cpuSink(&log, 30)), TAVRIN_PLAYER_OK);
  HeldCanvas held(4, 2, {9, 8, 7, 255});
  publish.publish(held.canvas, 1'000'000'000);
  publish.publish(held.canvas, 1'001'000'000);  // 1 ms later at 30 fps
  EXPECT_EQ(held.pending.size(), 1u);
  held.settle();
  EXPECT_EQ(stateOf(publish).published, 1u);

  for (const char* format : {"rgba16float", "r8unorm", "rgba32float"}) {
    HeldCanvas floats(4, 2, {1, 1, 1, 1}, format);
    // Four seconds after the last frame a publish is long due, so only the format can hold it
    // back.
    publish.publish(floats.canvas, 5'000'000'000);
    EXPECT_TRUE(floats.pending.empty()) << format;
  }
  const PublishState state = stateOf(publish);
  // The 1 is the frame settled above. The publish 1 ms after it was not due, and that moved no
  // count either.
  EXPECT_EQ(state.published + state.skipped + state.failed, 1u) << "no count moves for other formats";

  PlayerPublish thirty;
  ASSERT_EQ(thirty.attach(TAVRIN_PLAYER_PUBLISH_SPOUT, cpuSink(&log, 30)), TAVRIN_PLAYER_OK);
  // The interval is 1e9 / rate, integer division: at 30 fps the second frame is due 33,333,333 ns later.
  HeldCanvas timed(2, 2, {1, 2, 3, 4});
  // The first frame after an attach is due even at time 0.
  thirty.publish(timed.canvas, 0);
  // Settled first, so that an empty list at the next publish comes from the interval and not from
  // a read-back in flight.
  timed.settle();
  thirty.publish(timed.canvas, 33'333'332);
  EXPECT_TRUE(timed.pending.empty());
  // 1,000,000,000 / 30 = 33,333,333 after truncation, so this is the first nanosecond at which the
  // second frame is due.
  thirty.publish(timed.canvas, 33'333'333);
  EXPECT_EQ(timed.pending.size(), 1u);
  timed.settle();
}

TEST(PublishReadBack, OneInFlightPerSinkLaterDueFramesAreSkipped) {
  PublishLog log;
  PlayerPublish publish;
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_SYPHON, cpuSink(&log, 30)), TAVRIN_PLAYER_OK);
  HeldCanvas held(2, 2, {1, 2, 3, 4});
  publish.publish(held.canvas, 1'000'000'000);
  publish.publish(held.canvas, 2'000'000'000);
  publish.publish(held.canvas, 3'000'000'000);
  EXPECT_EQ(held.pending.size(), 1u);
  // The publishes at 2 and 3 seconds were due but found the first read-back unfinished; unlike
  // publishes that come too early, they are counted.
  EXPECT_EQ(stateOf(publish).skipped, 2u);
  held.settle();
  ASSERT_EQ(log.times.size(), 1u);
  EXPECT_EQ(log.times[0], 1'000'000'000u) << "the time of the publish that started the read-back";
  // A failed map counts as failed and frees the sink for the next frame.
  publish.publish(held.canvas, 4'000'000'000);
  held.settle(false);
  EXPECT_EQ(stateOf(publish).failed, 1u);
  publish.publish(held.canvas, 5'000'000'000);
  EXPECT_EQ(held.pending.size(), 1u);
  held.settle();
  EXPECT_EQ(stateOf(publish).published, 2u);
}

TEST(PublishReadBack, HidingOrDetachingMidReadBackDropsTheFrameUncounted) {
  PublishLog log;
  PlayerPublish publish;
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, cpuSink(&log)), TAVRIN_PLAYER_OK);
  HeldCanvas held(2, 2, {1, 2, 3, 4});
  publish.publish(held.canvas, 1'000'000'000);
  // The sink stays attached; only the read-back already under way loses its frame.
  publish.noteHidden();
  held.settle();
  PublishState state = stateOf(publish);
  EXPECT_EQ(state.published + state.skipped + state.failed, 0u);
  EXPECT_TRUE(log.frames.empty());
  // Read-backs begun after the hiding are delivered.
  publish.publish(held.canvas, 2'000'000'000);
  held.settle();
  EXPECT_EQ(stateOf(publish).published, 1u);

  // Target 2 attached twice while the first sink's read-back is in flight: that sink is let go once, when the
  // read-back ends, and its frame is not delivered.
  PublishLog first, second;
  // Nothing is in flight for the old sink here, so replacing it releases it at once.
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, cpuSink(&first)), TAVRIN_PLAYER_OK);
  EXPECT_EQ(log.released, 1);
  publish.publish(held.canvas, 3'000'000'000);
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, cpuSink(&second)), TAVRIN_PLAYER_OK);
  EXPECT_EQ(first.released, 0) << "the read-back still holds it";
  // The completion belongs to the first sink, although the second now holds the target.
  held.settle();
  EXPECT_EQ(first.released, 1);
  EXPECT_TRUE(first.frames.empty());
  // Releases the second sink; the first must not be released again.
  publish.clear();
  EXPECT_EQ(first.released, 1);
  EXPECT_EQ(second.released, 1);
}

TEST(PublishReadBack, FramesAreFittedToTheLongestSideAndBgraComesOutRgba) {
  struct Case {
    const char* format;
    uint32_t width, height, maxSide;
    std::array<uint8_t, 4> stored, published;
    uint32_t outWidth, outHeight;
  };
  // 100 by 300 with a longest side of 30 shrinks tenfold to 10 by 30, so the height can be the
  // limiting side. 3 by 2 is not enlarged. In the bgra formats the stored bytes 1, 2, 3 are blue,
  // green, red and come out as 3, 2, 1, with alpha left in place.
  const Case cases[] = {
      {"bgra8unorm", 3, 2, 960, {1, 2, 3, 255}, {3, 2, 1, 255}, 3, 2},
      {"bgra8unorm-srgb", 3, 2, 960, {1, 2, 3, 255}, {3, 2, 1, 255}, 3, 2},
      {"rgba8unorm", 3, 2, 960, {1, 2, 3, 255}, {1, 2, 3, 255}, 3, 2},
      {"rgba8unorm", 1920, 1080, 960, {10, 20, 30, 40}, {10, 20, 30, 40}, 960, 540},
      {"bgra8unorm", 1920, 1080, 960, {10, 20, 30, 40}, {30, 20, 10, 40}, 960, 540},
      {"rgba8unorm", 100, 300, 30, {5, 6, 7, 8}, {5, 6, 7, 8}, 10, 30},
  };
  for (const Case& c : cases) {
    PublishLog log;
    PlayerPublish publish;
    ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_SPOUT, cpuSink(&log, 30, c.maxSide)), TAVRIN_PLAYER_OK);
    HeldCanvas held(c.width, c.height, c.stored, c.format);
    publish.publish(held.canvas, 1);
    held.settle();
    ASSERT_EQ(log.frames.size(), 1u) << c.format;
    const TavrinPlayerFrame& f = log.frames[0];
    EXPECT_EQ(f.size, 32u);
    EXPECT_EQ(f.width, c.outWidth) << c.format << " " << c.width;
    EXPECT_EQ(f.height, c.outHeight) << c.format << " " << c.width;
    // Delivered rows are packed without padding whatever the source pitch: 960 pixels give 3,840
    // bytes.
    EXPECT_EQ(f.bytesPerRow, c.outWidth * 4);
    EXPECT_EQ(f.sourceWidth, c.width);
    EXPECT_EQ(f.sourceHeight, c.height);
    const auto& p = log.pixels[0];
    ASSERT_EQ(p.size(), size_t(c.outWidth) * c.outHeight * 4);
    // The canvas has one colour, so scaling must reproduce it exactly, and a single stray padding
    // byte or swapped channel fails.
    for (size_t i = 0; i < p.size(); i += 4)
      ASSERT_EQ((std::array<uint8_t, 4>{p[i], p[i + 1], p[i + 2], p[i + 3]}), c.published) << c.format << " byte " << i;
  }
}

// Attach, detach and states from host threads while the JS thread publishes a fixed image.
TEST(PublishThreads, AttachDetachAndStatesRaceAgainstPublishes) {
  PlayerPublish publish;
  std::atomic<int> released{0};
  std::atomic<uint64_t> delivered{0};
  struct Counters {
    std::atomic<int>* released;
    std::atomic<uint64_t>* delivered;
  } counters{&released, &delivered};
  // All sinks share one Counters. Its members are atomic because a sink may be released on the
  // attaching thread or on the publishing one.
  auto sink = [&] {
    TavrinPlayerPublishSink s{};
    s.size = sizeof s;
    s.user = &counters;
    s.framesPerSecond = 30;
    // The 16 by 8 image is halved to a width of 8, which the frame callback checks along with the
    // first byte.
    s.maxSide = 8;
    s.frame = [](void* user, const TavrinPlayerFrame* frame, uint64_t) {
      if (frame->width == 8 && frame->pixels[0] == 200) static_cast<Counters*>(user)->delivered->fetch_add(1);
    };
    // The reader thread expects `first` to be 1 in every state it sees, which is the program value
    // answered here.
    s.state = [](void*, int32_t* program, int32_t* preview) {
      *program = 1;
      *preview = 0;
    };
    s.released = [](void* user) { static_cast<Counters*>(user)->released->fetch_add(1); };
    return s;
  };
  // Eight rows at a pitch of 256 bytes; the 16 pixels of a row use the first 64.
  std::vector<uint8_t> image(size_t(256) * 8, 200);
  PublishCanvas canvas;
  canvas.format = "rgba8unorm";
  canvas.width = 16;
  canvas.height = 8;
  // The completion runs before `read` returns, so each read-back begins and ends inside the
  // publish call on the main thread.
  canvas.read = [&](PublishCanvas::Done done) {
    const PlayerTextureRows rows{image.data(), 256, 16, 8, false};
    done(&rows);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> attaches{0};
  std::thread attacher([&] {
    // `attaches` goes up after each pass and before `stop` is looked at again, so once the thread
    // is joined it equals the number of attach calls.
    for (int i = 0; !stop; ++i, ++attaches) {
      publish.attach(TavrinPlayerPublishTarget(i % 3), sink());
      // Every fifth pass also detaches the next target, so sinks are let go by replacement as well
      // as by detach.
      if (i % 5 == 0) publish.detach(TavrinPlayerPublishTarget((i + 1) % 3));
    }
  });
  // A failed ASSERT_EQ returns only from this lambda: it ends the reader, not the whole test.
  std::thread reader([&] {
    while (!stop)
      for (const PublishState& state : publish.states()) ASSERT_EQ(state.first, 1);
  });
  while (attaches.load() == 0) std::this_thread::yield();
  // Steps of 40 ms exceed the 33.3 ms interval, so time alone never holds a frame back. The loop
  // goes on past 20,000 until a frame has been delivered, so the last check does not depend on how
  // the threads are scheduled.
  for (uint64_t i = 0; i < 20'000 || delivered.load() == 0; ++i) publish.publish(canvas, i * 40'000'000);
  stop = true;
  attacher.join();
  reader.join();
  // Both threads are joined, so no attach can follow. The counters are declared after `publish`
  // and destroyed before it, so the remaining sinks must be let go here, while the counters still
  // exist.
  publish.clear();
  EXPECT_EQ(released.load(), attaches) << "every sink let go exactly once";
  EXPECT_GT(delivered.load(), 0u);
}

}  // namespace
}  // namespace tavrin::player
