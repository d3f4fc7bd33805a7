// Taps: opening and closing, the page's upload with its headers and checks in order, and player output reaching
// the unfed taps of its channel count.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_bridge/bridge.h"
#include "support/BridgeFixtures.h"

namespace tavrin::shell::audio_bridge {
namespace {

using testing::bytesOf;
using testing::RecordingSubscriber;
using testing::SeenBatch;

// Drives an AudioBridge through its tap calls and checks what comes out at two recording
// subscribers. Page audio goes in through tap_push with headers built here, and player audio goes
// in through push_output; both end in the same subscribers, which copy what they see so that a
// test can compare it after the call. The fixture is built anew for each test, so tap ids start at
// 1 and the expected messages can name them. Refusals are compared as whole errors, code and
// message together.
Headers uploadHeaders(uint64_t tap, std::string heardAt = "15") {
  return Headers{{"x-audio-bridge-tap", std::to_string(tap)}, {"x-audio-bridge-heard-at", std::move(heardAt)}};
}

BridgeError invalid(std::string message) { return BridgeError{ErrorCode::Invalid, std::move(message)}; }

class Taps : public ::testing::Test {
 protected:
  Taps() {
    bridge_.subscribe(first_.subscriber());
    bridge_.subscribe(second_.subscriber());
  }
  // Returns 0 after recording a failure, so the test goes on; the ids given out in these tests
  // start at 1.
  uint64_t openTap(uint64_t channels) {
    auto tap = bridge_.open_tap(channels);
    EXPECT_TRUE(tap.ok()) << tap.error().message;
    return tap.ok() ? *tap : 0;
  }
  // The span only views the vector, so a temporary body is fine: it lives until the full call
  // expression ends.
  Outcome<Nothing> upload(const std::vector<uint8_t>& body, const Headers& headers) {
    return bridge_.tap_push(std::span<const uint8_t>(body), headers);
  }

  // The recorders come before the bridge because members are destroyed in reverse order. The
  // bridge holds callbacks that point into them, so it has to go first.
  RecordingSubscriber first_;
  RecordingSubscriber second_;
  AudioBridge bridge_;
};

TEST_F(Taps, OpeningChecksTheChannelsAndTheLimit) {
  EXPECT_EQ(bridge_.open_tap(0).error(), invalid("a tap has 1 to 2 channels, not 0"));
  EXPECT_EQ(bridge_.open_tap(3).error(), invalid("a tap has 1 to 2 channels, not 3"));
  std::vector<uint64_t> ids;
  // Channels run 1, 2, 1, 2, so the limit of 4 counts mono and stereo taps together.
  for (int i = 0; i < 4; i++) ids.push_back(openTap(1 + i % 2));
  // Ids starting at 1 also show that the two refused opens used none up.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(bridge_.open_tap(1).error(), (BridgeError{ErrorCode::Limit, "at most 4 taps may be open"}));
  // Closing a tap twice, or closing an id that was never given out, does nothing.
  bridge_.close_tap(2);
  bridge_.close_tap(2);
  bridge_.close_tap(77);
  // One place is free again, but the new tap gets 5 and not the closed id 2, so a late upload for
  // the old tap can't land in a new one.
  EXPECT_EQ(openTap(2), 5u);
}

TEST_F(Taps, AnUploadReachesEverySubscriberInOrder) {
  const uint64_t tap = openTap(2);
  const std::vector<float> samples = {1, 2, 3, -4, -5, -6};
  ASSERT_TRUE(upload(bytesOf(samples), uploadHeaders(tap, "+1234")).ok());
  // Six samples on 2 channels make 3 frames, and the heard-at text "+1234" arrives as 1234.
  const SeenBatch expected{samples, tap, 2, 3, 1234};
  EXPECT_EQ(first_.seen(), std::vector<SeenBatch>{expected});
  EXPECT_EQ(second_.seen(), std::vector<SeenBatch>{expected});
}

TEST_F(Taps, UploadSizesAreWholeFramesOfAtMost480) {
  const uint64_t mono = openTap(1);
  const uint64_t stereo = openTap(2);
  struct Case {
    const char* name;
    uint64_t tap;
    size_t bytes;
    // Empty when the upload is to be accepted.
    std::optional<BridgeError> expected;
  };
  // The limit counts frames, not bytes: 480 frames are 1920 bytes in mono and 3840 in stereo.
  // Twelve bytes are three floats, or one and a half stereo frames, so they are refused as a
  // broken size.
  const Case cases[] = {
      {"480 mono frames", mono, 480 * 4, std::nullopt},
      {"481 mono frames", mono, 481 * 4, invalid("a tap batch holds at most 480 frames, not 481")},
      {"480 stereo frames", stereo, 480 * 8, std::nullopt},
      {"481 stereo frames", stereo, 481 * 8, invalid("a tap batch holds at most 480 frames, not 481")},
      {"three floats for two channels", stereo, 12,
       invalid("a tap batch holds whole frames of 2 float32 channels, not 12 bytes")},
      {"nothing", stereo, 0, invalid("a tap batch holds whole frames of 2 float32 channels, not 0 bytes")},
      {"a part of a float", mono, 6, invalid("a tap batch holds whole frames of 1 float32 channels, not 6 bytes")},
  };
  for (const auto& c : cases) {
    auto done = upload(std::vector<uint8_t>(c.bytes, 0), uploadHeaders(c.tap));
    if (c.expected) {
      ASSERT_FALSE(done.ok()) << c.name;
      EXPECT_EQ(done.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(done.ok()) << c.name << ": " << done.error().message;
    }
  }
  // Two of the seven cases are accepted, so two batches in total means that no refusal delivered
  // anything.
  EXPECT_EQ(first_.seen().size(), 2u);
}

TEST_F(Taps, HeadersAreDecimalWholeNumbers) {
  const uint64_t tap = openTap(1);
  const BridgeError heardAtRefused = invalid("a tap batch needs a whole number in x-audio-bridge-heard-at");
  struct Case {
    const char* value;
    std::optional<uint64_t> heardAt;
  };
  // The largest 64-bit value passes and the next one up is refused instead of wrapping to 0. One
  // leading plus and leading zeros are allowed, but a digit must follow, and spaces, tabs, signs
  // below zero and hex are refused.
  const Case cases[] = {
      {"+15", 15},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 15", std::nullopt},
      {"15\t", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the single batch expected below belongs to this upload.
    first_.clear();
    auto done = upload(bytesOf({0.5f}), uploadHeaders(tap, c.value));
    if (c.heardAt) {
      ASSERT_TRUE(done.ok()) << '"' << c.value << '"';
      ASSERT_EQ(first_.seen().size(), 1u);
      EXPECT_EQ(first_.seen()[0].heardAt, *c.heardAt) << '"' << c.value << '"';
    } else {
      ASSERT_FALSE(done.ok()) << '"' << c.value << '"';
      EXPECT_EQ(done.error(), heardAtRefused) << '"' << c.value << '"';
    }
  }
  // A missing header gives the same error as an unreadable one.
  Headers missing = uploadHeaders(tap);
  missing.erase("x-audio-bridge-heard-at");
  EXPECT_EQ(upload(bytesOf({0.5f}), missing).error(), heardAtRefused);
  EXPECT_EQ(read_header(Headers{{"x-audio-bridge-tap", "+42"}}, "x-audio-bridge-tap").value(), 42u);
}

TEST_F(Taps, UploadChecksComeInTheirOrder) {
  const uint64_t tap = openTap(2);
  // Each upload below is wrong in every later respect it can be, so the message shows which check
  // ran first.
  Headers bothBad{{"x-audio-bridge-tap", "x"}, {"x-audio-bridge-heard-at", "y"}};
  // The body first, then the tap header, then the heard-at header, then the tap, then the size.
  EXPECT_EQ(bridge_.tap_push(std::nullopt, bothBad).error(), invalid("a tap batch carries raw bytes"));
  EXPECT_EQ(upload({}, bothBad).error(), invalid("a tap batch needs a whole number in x-audio-bridge-tap"));
  EXPECT_EQ(upload({}, uploadHeaders(tap, "y")).error(),
            invalid("a tap batch needs a whole number in x-audio-bridge-heard-at"));
  // The tap is 1, so 10 is unknown. The body is empty as well, yet the closed tap is what gets
  // reported.
  EXPECT_EQ(upload({}, uploadHeaders(tap + 9)).error(), (BridgeError{ErrorCode::Closed, "no open tap 10"}));
  EXPECT_EQ(upload({}, uploadHeaders(tap)).error(),
            invalid("a tap batch holds whole frames of 2 float32 channels, not 0 bytes"));
  EXPECT_TRUE(first_.seen().empty());
}

TEST_F(Taps, PlayerOutputReachesEachUnfedTapOfItsChannelCount) {
  const uint64_t a = openTap(1);
  const uint64_t b = openTap(1);
  const uint64_t stereo = openTap(2);
  const std::vector<float> block = {0.1f, 0.2f, 0.3f};
  bridge_.push_output(500, 1, block);
  EXPECT_EQ(first_.taps(), (std::vector<uint64_t>{a, b}));
  EXPECT_EQ(second_.taps(), (std::vector<uint64_t>{a, b}));
  // The second batch is the one for tap b: three samples on one channel are 3 frames, with the
  // time 500 passed through.
  EXPECT_EQ(first_.seen().at(1), (SeenBatch{block, b, 1, 3, 500}));

  first_.clear();
  bridge_.push_output(501, 2, std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(first_.taps(), std::vector<uint64_t>{stereo});

  // Blocks that are no whole frames, or have no channels, go nowhere.
  first_.clear();
  bridge_.push_output(502, 0, block);
  bridge_.push_output(503, 2, std::vector<float>(7, 1.0f));
  // This is one whole frame, but no open tap has three channels.
  bridge_.push_output(504, 3, std::vector<float>(3, 1.0f));
  EXPECT_TRUE(first_.seen().empty());
}

TEST_F(Taps, OnlyTheFirstSuccessfulUploadTakesATapFromThePlayer) {
  const uint64_t tap = openTap(1);
  // A refused upload leaves the tap to the player.
  ASSERT_FALSE(upload(std::vector<uint8_t>(481 * 4, 0), uploadHeaders(tap)).ok());
  bridge_.push_output(1, 1, std::vector<float>{1});
  EXPECT_EQ(first_.taps(), std::vector<uint64_t>{tap});

  ASSERT_TRUE(upload(bytesOf({2}), uploadHeaders(tap)).ok());
  // Drops the upload's own batch, so whatever is seen next could only come from the player.
  first_.clear();
  bridge_.push_output(2, 1, std::vector<float>{3});
  EXPECT_TRUE(first_.seen().empty());

  bridge_.close_tap(tap);
  // The fed state ends with the tap: the reopened one has a new id and gets player output again.
  const uint64_t reopened = openTap(1);
  EXPECT_NE(reopened, tap);
  bridge_.push_output(3, 1, std::vector<float>{4});
  EXPECT_EQ(first_.taps(), std::vector<uint64_t>{reopened});
}

TEST_F(Taps, APageLoadClosesEveryTapAndZeroesTheSinkReport) {
  const uint64_t tap = openTap(2);
  {
    // The report is shared, so it is touched under its mutex. The block ends before the page load,
    // so the test doesn't hold the lock while the bridge resets the report.
    std::lock_guard guard(bridge_.sink_report()->mutex);
    bridge_.sink_report()->report.batches = 7;
    bridge_.sink_report()->report.peak = 0.5f;
  }
  bridge_.on_page_load();
  EXPECT_EQ(upload(bytesOf({1, 2}), uploadHeaders(tap)).error(), (BridgeError{ErrorCode::Closed, "no open tap 1"}));
  bridge_.push_output(1, 2, std::vector<float>{1, 2});
  EXPECT_TRUE(first_.seen().empty());
  {
    std::lock_guard guard(bridge_.sink_report()->mutex);
    EXPECT_EQ(bridge_.sink_report()->report.batches, 0u);
    EXPECT_EQ(bridge_.sink_report()->report.peak, 0.0f);
  }
  // Subscribers stay: a new tap delivers again.
  const uint64_t next = openTap(2);
  bridge_.push_output(2, 2, std::vector<float>{1, 2});
  EXPECT_EQ(first_.taps(), std::vector<uint64_t>{next});
}

TEST_F(Taps, ASubscriberMayCallBackIntoTheBridge) {
  // A bridge of its own, so the fixture's recorders stay out of it and ids start at 1 again.
  AudioBridge bridge;
  std::vector<uint64_t> opened;
  // Closes and opens taps in the middle of a delivery. A bridge that held a plain mutex while
  // calling its subscribers would deadlock here.
  bridge.subscribe([&](const OutputBatch& batch) {
    bridge.close_tap(batch.tap);
    if (auto tap = bridge.open_tap(batch.channels)) opened.push_back(*tap);
  });
  ASSERT_TRUE(bridge.open_tap(1).ok());
  bridge.push_output(0, 1, std::vector<float>{1});
  auto body = bytesOf({1});
  ASSERT_TRUE(bridge.tap_push(std::span<const uint8_t>(body), uploadHeaders(2)).ok());
  // The player block reached tap 1, which was swapped for 2; the upload to 2 then swapped it for
  // 3. Had the first block also gone to the tap opened during its delivery, tap 2 would have been
  // closed before the upload.
  EXPECT_EQ(opened, (std::vector<uint64_t>{2, 3}));
}

TEST(TapBody, EveryFourBytesAreOneLittleEndianSample) {
  // Read from the low byte up, the first four bytes are 0x3f800000, which is 1.0, and the next
  // four 0xc0000000, which is -2.0. The last three make no sample and are dropped.
  const std::vector<uint8_t> bytes = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x01, 0x02, 0x03};
  EXPECT_EQ(decode_tap_body(bytes), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_TRUE(decode_tap_body({}).empty());
  EXPECT_TRUE(decode_tap_body(std::vector<uint8_t>{1, 2, 3}).empty());
}

}  // namespace
}  // namespace tavrin::shell::audio_bridge
