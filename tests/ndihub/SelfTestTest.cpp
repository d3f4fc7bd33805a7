// The NDI send self-test: its measurements on their own, then the whole run against a publication looped back
// by the fake runtime, found each of the four ways or not at all.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "hub/Send.h"
#include "ndi_send/self_test.h"

namespace ndihub_test {
namespace {

using ndi_test::calls_named;
using ndi_test::fake;
namespace frames = tavrin::shell::frames;
namespace audio_bridge = tavrin::shell::audio_bridge;
using ndi_send::FoundBy;
using ndi_send::Quadrants;

// The host is dropped and the port kept as a plain number, so "00080" gives 80. Ports outside 1 to
// 65535, signs, missing ports and numbers too long to hold give nothing. An IPv6 host needs its
// brackets, since in "fe80::1:7000" the port cannot be told from the address.
TEST(NdiSelfTestParts, LoopbackUrls) {
  struct Case {
    const char* address;
    std::optional<std::string> local;
  };
  const Case cases[] = {
      {"studio.local:5961", "127.0.0.1:5961"}, {"[fe80::1]:7000", "127.0.0.1:7000"}, {"10.0.0.2:00080", "127.0.0.1:80"},
      {"h:65535", "127.0.0.1:65535"},          {"fe80::1:7000", std::nullopt},     {"host:", std::nullopt},
      {"host:0", std::nullopt},                {"host:65536", std::nullopt},       {"host:+80", std::nullopt},
      {"host", std::nullopt},                  {"host:99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ndi_send::loopback_url(c.address), c.local) << c.address;
  // The match is exact and covers the part in parentheses: a trailing space inside them or a name
  // without a host does not count.
  EXPECT_TRUE(ndi_send::names_self_test("HOST (Tavrin Self-Test Out)"));
  EXPECT_FALSE(ndi_send::names_self_test("HOST (Tavrin Self-Test Out )"));
  EXPECT_FALSE(ndi_send::names_self_test("Tavrin Self-Test Out"));
  // Two entries match and the first in the list wins, with its own address "2".
  EXPECT_EQ(ndi_send::find_listed({{"A (x)", "1"}, {"B (Tavrin Self-Test Out)", "2"}, {"C (Tavrin Self-Test Out)", "3"}}),
            (ndi::Found{"B (Tavrin Self-Test Out)", "2"}));
}

constexpr std::array<uint8_t, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Each quadrant in its own colour; odd sizes give the right and bottom halves the extra row and column.
std::vector<uint8_t> quartered(uint32_t width, uint32_t height) {
  // Filled with 255 up front, so the loop writes just red, green and blue and leaves each pixel
  // opaque.
  std::vector<uint8_t> pixels(size_t(width) * height * 4, 255);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Whole-number halves put the odd column on the right: at width 5 the left half is columns 0
      // and 1, the right half 2 to 4.
      bool right = x >= width / 2, bottom = y >= height / 2;
      const auto& colour = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
      // The offset is worked out in size_t before it is multiplied by 4 bytes a pixel, so large
      // pictures do not overflow 32 bits.
      std::copy(colour.begin(), colour.end(), pixels.begin() + (size_t(y) * width + x) * 4);
    }
  }
  return pixels;
}

// The order is top left, top right, bottom left, bottom right, and has to agree with the colours
// that quartered() paints.
Quadrants expected_quadrants() { return Quadrants{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}}; }

TEST(NdiSelfTestParts, QuadrantAverages) {
  EXPECT_EQ(ndi_send::quadrant_averages(quartered(64, 36), 64, 36), expected_quadrants());
  EXPECT_EQ(ndi_send::quadrant_averages(quartered(2, 2), 2, 2), expected_quadrants()) << "a pixel a quadrant";
  std::vector<uint8_t> one = {10, 20, 30, 255};
  Quadrants same{{{10, 20, 30}, {10, 20, 30}, {10, 20, 30}, {10, 20, 30}}};
  EXPECT_EQ(ndi_send::quadrant_averages(one, 1, 1), same) << "the one pixel for all four";
  // A half grey, half black centre averages.
  std::vector<uint8_t> stripes(8 * 8 * 4, 0);
  // A step of 8 bytes is two pixels, so in the 8 pixel wide rows the even columns hold 100 and the
  // odd ones 0. As many of each give exactly 50.
  for (size_t i = 0; i < stripes.size(); i += 8) stripes[i] = 100;  // red 100 on every other pixel
  EXPECT_EQ(ndi_send::quadrant_averages(stripes, 8, 8)[0][0], 50.0);
}

// Sample n is taken a quarter sample late, which keeps it off exact zeros. At 1000 Hz and 48000 a
// second a period is 48 samples; unshifted, sample 0 would be 0, but here it is about 0.033, so
// its sign is clear. The start position lets a later block carry on the wave of the one before.
std::vector<float> tone(size_t frames, double hz, uint32_t rate, size_t from = 0) {
  std::vector<float> out(frames);
  for (size_t n = 0; n < frames; ++n) out[n] = float(std::sin(2 * M_PI * hz * (double(n + from) + 0.25) / rate));
  return out;
}

TEST(NdiSelfTestParts, ToneFromZeroCrossings) {
  // 72000 samples are a second and a half. The next call has one sample less than a full second at
  // its rate and gets no answer.
  auto hz = ndi_send::tone_hz(tone(72000, 1000, 48000), 48000);
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1000, 1);
  EXPECT_EQ(ndi_send::tone_hz(tone(47999, 1000, 48000), 48000), std::nullopt) << "under one second";
  // Here a period is about 100.2 samples, not a whole number, so the measurement must not depend
  // on crossings falling at a fixed spacing.
  auto low = ndi_send::tone_hz(tone(44100, 440, 44100), 44100);
  ASSERT_TRUE(low);
  EXPECT_NEAR(*low, 440, 1);
}

// Publishes the test's pictures and a 1 kHz tone through a tap until it is dropped.
class Feeder {
 public:
  // The thread starts in the initializer list and keeps references to the rig and the publication,
  // so both must outlive the feeder. The tap has to be the one the publication was started with,
  // or its sound goes nowhere. The last argument limits how many sound frames are sent in all.
  Feeder(SendRig& rig, frames::Publication& publication, uint64_t tap, size_t sound_frames = SIZE_MAX)
      : thread_([this, &rig, &publication, tap, sound_frames] {
          auto picture = quartered(64, 36);
          size_t sent = 0;
          for (int round = 0; !stop_.load(); ++round) {
            // A picture goes out in one round of ten, roughly every 20 ms. A refused one does not
            // matter, as the next round of ten brings another.
            if (round % 10 == 0) (void)publication.take(sized(64, 36), picture);
            if (sent < sound_frames) {
              // 480 frames hold ten whole periods, so a dropped block leaves the tone's phase unbroken.
              auto left = tone(480, 1000, 48000, sent);
              std::vector<float> planar(left);
              planar.insert(planar.end(), left.begin(), left.end());
              rig.send->deliver(audio_bridge::OutputBatch{planar, tap, 2, 480, 0});
              // The running total is where the next block's tone starts, and also what is held
              // against the limit.
              sent += 480;
            }
            // A round lasts 2 ms or a little more but delivers 10 ms of sound, so the second of
            // sound a tone needs is there well before a second has passed.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Feeder() {
    // The flag comes before the join, since the loop ends on nothing else. After the join no
    // reference to the rig or the publication is in use.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread, so it is initialised by the time the thread first reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The shared timing for the runs below. Tests that have to sit out a limit copy it and shorten
// just the search or the receive time.
const ndi_send::SelfTestTiming kQuick{std::chrono::milliseconds(1500), std::chrono::milliseconds(50),
                                      std::chrono::milliseconds(6000), 100};

// The publication is made from the rig and is dropped before it. Its size, 64x36, and its tap, 1,
// match what the feeder sends; a smaller size would have the pictures refused.
struct SelfTestRun {
  SendRig rig;
  tavrin::shell::frames::OwnedPublication publication = rig.start(std::string(ndi_send::kSelfTestName), 64, 36, 1);
};

TEST(NdiSelfTest, FindsItsPublicationAndMeasuresIt) {
  SelfTestRun run;
  ASSERT_TRUE(run.publication);
  // Declared after the run, so its thread is joined before the publication and the rig go away.
  Feeder feeder(run.rig, *run.publication, 1);
  auto report = ndi_send::run_self_test(*run.rig.send, true, true, kQuick);
  ASSERT_TRUE(report) << report.error();
  const auto& r = report.value();
  EXPECT_TRUE(r.required);
  EXPECT_EQ(r.found_by, FoundBy::Finder);
  EXPECT_TRUE(r.receives_video);
  EXPECT_EQ(r.quadrants, expected_quadrants());
  EXPECT_EQ(r.sample_rate, 48000u);
  ASSERT_TRUE(r.tone_hz);
  EXPECT_NEAR(*r.tone_hz, 1000, 1);
  EXPECT_TRUE(r.names_tavrin);
  EXPECT_TRUE(r.sender_program);
  EXPECT_TRUE(r.sender_url.starts_with("127.0.0.1:")) << r.sender_url;
  // The ordinary finder succeeded, so the loopback search never ran. That is reported as no count,
  // which is different from a count of 0.
  EXPECT_EQ(r.loopback_sources, std::nullopt);
  EXPECT_EQ(fake().receivers(std::nullopt), 0u) << "the test receiver is gone";
  EXPECT_FALSE(run.publication->is_stopped()) << "the test leaves its publication running";

  auto json = ndi_send::to_json(r).dump();
  // The averages are doubles and print as 255.0. The tone is a measured value that can differ
  // slightly from run to run, so the next check covers its key alone.
  EXPECT_TRUE(json.starts_with(R"({"required":true,"foundBy":"finder","receivesVideo":true,"quadrants":[[255.0,0.0,0.0],)"))
      << json;
  EXPECT_NE(json.find(R"("sampleRate":48000,"toneHz":)"), std::string::npos) << json;
  // The port in the address is not known in advance, so the expected text is put together from the
  // report itself. The absent count prints as null.
  EXPECT_TRUE(json.ends_with(R"("namesTavrin":true,"senderProgram":true,"senderUrl":")" + r.sender_url +
                             R"(","loopbackSources":null})"))
      << json;
}

TEST(NdiSelfTest, EachWayOfFindingTheSource) {
  struct Case {
    bool blind_finders, blind_loopback;
    // The two levels mean different things: an empty outer value leaves the fake's own answer in
    // place, while a set outer value with an empty inner one makes it report no source of its own.
    std::optional<std::optional<std::pair<std::string, std::string>>> own;
    FoundBy expected;
  };
  // Each row blinds one more way, so the test falls through to the next. In the last row the
  // sender's address is "studio", which has no port; loopback_url() makes nothing of it, and the
  // address itself is used.
  const Case cases[] = {
      {true, false, std::nullopt, FoundBy::LoopbackFinder},
      {true, true, std::nullopt, FoundBy::Loopback},
      {true, true, std::optional<std::pair<std::string, std::string>>{{fake().host() + " (Tavrin Self-Test Out)", "studio"}},
       FoundBy::Url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ndi_send::json_name(c.expected)));
    SelfTestRun run;
    ASSERT_TRUE(run.publication);
    {
      // The knobs are shared with the fake runtime's side and are set under their mutex. The scope
      // releases it before the feeder and the self-test start.
      std::lock_guard lock(run.rig.knobs->mutex);
      run.rig.knobs->blind_finders = c.blind_finders;
      run.rig.knobs->blind_loopback = c.blind_loopback;
      run.rig.knobs->own_source = c.own;
    }
    Feeder feeder(run.rig, *run.publication, 1);
    auto timing = kQuick;
    // In these rows the ordinary search finds nothing and runs to its end, so the limit is cut
    // from what kQuick allows.
    timing.search = std::chrono::milliseconds(300);
    auto report = ndi_send::run_self_test(*run.rig.send, false, true, timing);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report.value().found_by, c.expected);
    EXPECT_EQ(report.value().quadrants, expected_quadrants()) << "received what was published";
    EXPECT_TRUE(report.value().names_tavrin);
    // The newest create call is the one looked at. Its first text is the name and its second the
    // address.
    auto created = calls_named(fake(), "NDIlib_recv_create_v3");
    ASSERT_FALSE(created.empty());
    const auto& texts = created.back().texts;
    if (c.expected == FoundBy::Url) {
      EXPECT_EQ(texts[1], "studio");
      EXPECT_EQ(report.value().sender_url, "studio");
    } else {
      EXPECT_EQ(texts[0], std::nullopt) << "connects by address alone";
      EXPECT_TRUE(texts[1] && texts[1]->starts_with("127.0.0.1:"));
    }
    // The ordinary finder failed in each row, so the loopback search did run and a count exists,
    // even if it is 0.
    EXPECT_EQ(report.value().loopback_sources.has_value(), true);
    if (c.blind_loopback) {
      EXPECT_EQ(report.value().loopback_sources, 0u);
    }
  }
}

TEST(NdiSelfTest, NotFoundAfterBothSearches) {
  SelfTestRun run;
  ASSERT_TRUE(run.publication);
  {
    std::lock_guard lock(run.rig.knobs->mutex);
    run.rig.knobs->blind_finders = run.rig.knobs->blind_loopback = true;
    // Sets the outer value and leaves the inner one empty: the sender knows no source of its own,
    // which closes the last two ways as well.
    run.rig.knobs->own_source = std::optional<std::pair<std::string, std::string>>{};
  }
  auto timing = kQuick;
  timing.search = std::chrono::milliseconds(400);
  auto began = std::chrono::steady_clock::now();
  auto report = ndi_send::run_self_test(*run.rig.send, false, false, timing);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(report) << report.error();
  const auto& r = report.value();
  // The ordinary and the loopback search follow one another, each with its own 400 ms, so the run
  // takes at least 800 ms.
  EXPECT_GE(took, 2 * timing.search) << "both searches ran out";
  EXPECT_EQ(r.found_by, std::nullopt);
  EXPECT_FALSE(r.receives_video);
  EXPECT_EQ(r.quadrants, std::nullopt);
  EXPECT_EQ(r.sample_rate, std::nullopt);
  EXPECT_EQ(r.tone_hz, std::nullopt);
  EXPECT_FALSE(r.names_tavrin || r.sender_program);
  EXPECT_EQ(r.sender_url, "");
  EXPECT_EQ(r.loopback_sources, 0u);
  EXPECT_TRUE(calls_named(fake(), "NDIlib_recv_create_v3").empty()) << "no receiver was made";
}

TEST(NdiSelfTest, SoundOnlyEndsWithoutPicturesAndShortSoundHasNoTone) {
  {
    SelfTestRun run;
    ASSERT_TRUE(run.publication);
    Feeder feeder(run.rig, *run.publication, 1);
    auto began = std::chrono::steady_clock::now();
    auto report = ndi_send::run_self_test(*run.rig.send, false, false, kQuick);
    ASSERT_TRUE(report) << report.error();
    // Without pictures to wait for, the run may end as soon as it has enough sound. Reaching the
    // sum of both limits would mean it waited for something it was told not to expect.
    EXPECT_LT(std::chrono::steady_clock::now() - began, kQuick.search + kQuick.receive) << "ended early";
    EXPECT_FALSE(report.value().receives_video);
    EXPECT_EQ(report.value().quadrants, std::nullopt);
    ASSERT_TRUE(report.value().tone_hz);
    EXPECT_NEAR(*report.value().tone_hz, 1000, 1);
    // Byte 20 of the recorded create settings holds the bandwidth, which shows that the receiver
    // asked for no pictures rather than ignoring them.
    EXPECT_EQ(calls_named(fake(), "NDIlib_recv_create_v3").back().bytes[20], ndi::ffi::kBandwidthAudioOnly);
  }
  SelfTestRun run;
  ASSERT_TRUE(run.publication);
  // 24000 frames at 48000 a second are half a second, sent as 50 blocks of 480. The rate is known
  // from the first block, but a tone needs a full second.
  Feeder feeder(run.rig, *run.publication, 1, 24000);
  auto timing = kQuick;
  // This run never gets enough sound to finish early and uses up its receive time, so that time is
  // made short.
  timing.receive = std::chrono::milliseconds(1500);
  auto report = ndi_send::run_self_test(*run.rig.send, false, true, timing);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report.value().sample_rate, 48000u);
  EXPECT_EQ(report.value().tone_hz, std::nullopt) << "half a second of sound";
}

TEST(NdiSelfTest, Refusals) {
  SendRig rig;
  // A valid name that differs from the self-test's by one trailing space, so a publication is
  // running but not the one looked for.
  auto near = rig.start("Tavrin Self-Test Out ");
  ASSERT_TRUE(near);
  auto none = ndi_send::run_self_test(*rig.send, false, true, kQuick);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ndi_send::kNoSelfTestPublication);
  // Now the right publication exists, so the refusal below can come from the switch alone.
  auto exact = rig.start(std::string(ndi_send::kSelfTestName));
  ASSERT_TRUE(exact);
  *rig.on = false;
  auto off = ndi_send::run_self_test(*rig.send, false, true, kQuick);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), kNdiOff);
}

}  // namespace
}  // namespace ndihub_test
