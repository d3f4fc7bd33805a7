// The self-test sink: what each output batch adds to the report, alone and behind a tap of the bridge.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "audio_bridge/bridge.h"
#include "audio_bridge/self_test_tone.h"

namespace tavrin::bridgecmd_test {
namespace {

namespace ab = shell::audio_bridge;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Adding anything to a total already at this value would wrap, which the saturation case relies
// on.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// `frames` is handed to the sink as given and need not equal the sample count divided by the
// channels: the saturation case gives two samples but 5 frames.
struct SinkCase {
  const char* name;
  ab::SinkReport before;
  std::vector<float> samples;
  uint64_t frames;
  ab::SinkReport after;  // its peak compared bit for bit
};

// The fixed 2, 77 and 9 match the channel count, heard-at time and tap id of the batch built in
// the loop below, so change them together with that batch and its literal checks.
ab::SinkReport sinkTotals(uint64_t batches, uint64_t frames, float peak) {
  return ab::SinkReport{batches, frames, peak, 2, 77, 9};
}

TEST(SinkReportTotals, EachBatchAddsToTheTotalsAndKeepsTheLargestFinitePeak) {
  // In the saturation case plain 64-bit addition would wrap kMax - 1 + 5 round to 3 and kMax + 1
  // to 0. The stored NaN needs its own case because every ordered comparison with NaN is false, so
  // a bare "larger than the stored peak" test would never replace it.
  const std::vector<SinkCase> cases = {
      {"first batch", {}, {0.25f, -0.5f, 0.125f, 0}, 2, sinkTotals(1, 2, 0.5f)},
      {"smaller peak keeps the stored one", sinkTotals(1, 2, 0.5f), {0.1f, -0.2f}, 1, sinkTotals(2, 3, 0.5f)},
      {"larger negative peak replaces it", sinkTotals(1, 2, 0.5f), {-0.75f, 0}, 1, sinkTotals(2, 3, 0.75f)},
      {"only NaN and infinities leave the peak", sinkTotals(4, 8, 0.5f), {kNaN, kInf, -kInf, -kNaN}, 2,
       sinkTotals(5, 10, 0.5f)},
      {"NaN and infinities beside finite samples are skipped", sinkTotals(0, 0, 0), {kInf, 0.3f, kNaN, -kInf}, 2,
       sinkTotals(1, 2, 0.3f)},
      {"a stored NaN keeps the batch's peak", sinkTotals(1, 1, kNaN), {0.3f, 0.1f}, 1, sinkTotals(2, 2, 0.3f)},
      {"an empty batch still counts", sinkTotals(1, 1, 0.4f), {}, 0, sinkTotals(2, 1, 0.4f)},
      {"totals saturate", sinkTotals(kMax, kMax - 1, 0.1f), {0.2f, 0.2f}, 5, sinkTotals(kMax, kMax, 0.2f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = std::make_shared<ab::SinkReportCell>();
    cell->report = c.before;
    auto sink = ab::self_test_sink(cell);
    sink(ab::OutputBatch{c.samples, 9, 2, c.frames, 77});
    const auto& got = cell->report;
    EXPECT_EQ(got.batches, c.after.batches);
    EXPECT_EQ(got.frames, c.after.frames);
    // Comparing bits tells 0.0 from -0.0 and would let a NaN equal itself, neither of which ==
    // does.
    EXPECT_EQ(std::bit_cast<uint32_t>(got.peak), std::bit_cast<uint32_t>(c.after.peak)) << got.peak;
    EXPECT_EQ(got.last_channels, 2u);
    EXPECT_EQ(got.last_heard_at_micros, 77u);
    EXPECT_EQ(got.last_tap, 9u);
  }
}

// Shifting out the low byte first gives the same bytes on any host: 0.5f is 0x3F000000 and becomes
// 00 00 00 3F.
std::vector<uint8_t> littleEndian(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes;
  for (float sample : samples) {
    uint32_t word = std::bit_cast<uint32_t>(sample);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

TEST(SinkReportTotals, APageBatchAndThePlayersOutputReachTheReportUntilAPageLoadZeroesIt) {
  ab::AudioBridge bridge(true);
  bridge.subscribe(ab::self_test_sink(bridge.sink_report()));
  auto stereo = bridge.open_tap(2);
  auto mono = bridge.open_tap(1);
  ASSERT_TRUE(stereo.ok());
  ASSERT_TRUE(mono.ok());

  // Three stereo frames, channel-major, pushed by the page.
  auto body = littleEndian({0.1f, 0.2f, -0.6f, 0.0f, 0.0f, 0.0f});
  // The body's 24 bytes make 3 frames of two 4-byte samples. The leading plus must be accepted,
  // since 1234 is expected below.
  ab::Headers headers{{"x-audio-bridge-tap", std::to_string(*stereo)}, {"x-audio-bridge-heard-at", "+1234"}};
  ASSERT_TRUE(bridge.tap_push(std::span<const uint8_t>(body), headers).ok());
  {
    std::lock_guard guard(bridge.sink_report()->mutex);
    const auto& got = bridge.sink_report()->report;
    EXPECT_EQ(got.batches, 1u);
    EXPECT_EQ(got.frames, 3u);
    // Exact equality holds because the sample travels as its bits and taking the magnitude of
    // -0.6f only clears the sign.
    EXPECT_EQ(got.peak, 0.6f);
    EXPECT_EQ(got.last_channels, 2u);
    EXPECT_EQ(got.last_heard_at_micros, 1234u);
    EXPECT_EQ(got.last_tap, *stereo);
  }

  // Player output goes to the unfed mono tap only.
  std::vector<float> output(480, 0.25f);
  bridge.push_output(99, 1, output);
  {
    std::lock_guard guard(bridge.sink_report()->mutex);
    const auto& got = bridge.sink_report()->report;
    EXPECT_EQ(got.batches, 2u);
    // The 3 page frames plus 480 mono ones; had the stereo tap taken this output too, the batch
    // count would exceed 2.
    EXPECT_EQ(got.frames, 483u);
    EXPECT_EQ(got.last_tap, *mono);
    EXPECT_EQ(got.last_heard_at_micros, 99u);
  }

  bridge.on_page_load();
  std::lock_guard guard(bridge.sink_report()->mutex);
  const auto& got = bridge.sink_report()->report;
  EXPECT_EQ(got.batches, 0u);
  EXPECT_EQ(got.frames, 0u);
  EXPECT_EQ(got.peak, 0.0f);
}

}  // namespace
}  // namespace tavrin::bridgecmd_test
