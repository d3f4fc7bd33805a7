// Receivers against the fake runtime: frames in, fitted RGBA frames and 48 kHz stereo blocks out, rates per
// output, and giving up on lost sources. A metadata frame pushed after the frames under test serves as a
// fence: the receive thread handles frames in order, so once it has given the metadata back, everything
// before it has been delivered or dropped.
#include "support/Sound.h"

#include "ndi/receiver.h"

namespace {

using namespace tavrin::shell::ndi;
using tavrin::shell::audio_bridge::Feed;
using tavrin::shell::audio_bridge::SharedRing;
using tavrin::shell::frames::Frame;
using ndi_test::calls_named;
using ndi_test::eventually;
using ndi_test::fake;
using ndi_test::fence;
using ndi_test::open_receiver;
using ndi_test::Blocks;
using ndi_test::drain;
using ndi_test::sound;
using ndi_test::AudioRig;
using ndi_test::open_api;
namespace ffi = tavrin::shell::ndi::ffi;

constexpr uint32_t kEveryFrame = 1'000'000'000;  // an interval of 1 ns: every frame is due

// Gathers what one video output receives. The receive thread writes and the test thread reads,
// hence the lock; the callbacks below share ownership, so it outlives any late call.
struct Collected {
  std::mutex mutex;
  std::vector<Frame> frames;
  int ended = 0;
  size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  int ends() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

tavrin::shell::frames::FrameCallback collect(std::shared_ptr<Collected> into) {
  return [into](Frame f) {
    std::lock_guard lock(into->mutex);
    into->frames.push_back(std::move(f));
  };
}

// Counts only calls with true, so ends() is the number of times the output was told it had ended.
tavrin::shell::frames::EndWatch watch(std::shared_ptr<Collected> into) {
  return [into](bool ended) {
    std::lock_guard lock(into->mutex);
    into->ended += ended ? 1 : 0;
  };
}

// Waits for two more passes of the receive thread, so that it has looked at the connection since.
void settle(const fake_ndi::Control& control, const std::string& source) {
  // Two and not one: the pass under way when the count is read may have checked the connection
  // already, but the one after it begins later.
  auto now = control.captures(source);
  ASSERT_TRUE(eventually([&] { return control.captures(source) >= now + 2; }));
}

fake_ndi::VideoSpec video(uint32_t fourcc, int32_t w, int32_t h, int32_t stride, uint8_t alpha) {
  fake_ndi::VideoSpec spec{fourcc, w, h, stride, {}, false};
  // A height of zero or less, or a negative stride, gives an empty buffer instead of a huge size.
  size_t rows = h > 0 ? static_cast<size_t>(h) : 0;
  spec.data.resize(rows * static_cast<size_t>(std::max(stride, 0)), 0);
  for (size_t y = 0; y < rows; ++y) {
    // A pixel is written only if its four bytes fit in the row. With a stride of 15 the fourth
    // pixel needs bytes 12 to 15 and is left out, so malformed specs can be built without writing
    // out of bounds.
    for (int32_t x = 0; x < w && static_cast<int64_t>(x) * 4 + 3 < stride; ++x) {
      uint8_t* p = spec.data.data() + y * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
      // Red is the column and green the row, modulo 256, so a pixel tells which source position it
      // came from.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 9;
      p[3] = alpha;
    }
  }
  return spec;
}

TEST(NdiReceiver, DeliversReadableFramesAndReleasesEveryFrame) {
  auto& control = fake();
  const std::string name = "Formats";
  auto receiver = open_receiver(name);
  ASSERT_TRUE(receiver);
  auto got = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(64, 64, kEveryFrame, collect(got), watch(got)));

  // Two pixels need 8 bytes of each 12-byte row. The alpha of 7 must come out as 255, as this
  // format's fourth byte carries no alpha.
  ASSERT_TRUE(control.push_video(name, video(ffi::kRgbx, 2, 2, 12, 7)));  // padded rows
  ASSERT_TRUE(control.push_video(name, video(ffi::kRgba, 2, 1, 8, 7)));
  // Never delivered: too wide, a short stride, a negative stride, no data, another format, no rows.
  ASSERT_TRUE(control.push_video(name, video(ffi::kRgba, 8193, 1, 8193 * 4, 1)));
  // Four pixels need 16 bytes, so this stride is one short.
  ASSERT_TRUE(control.push_video(name, video(ffi::kRgba, 4, 2, 15, 1)));
  // Built with a valid stride and changed afterwards, so that the data is present and the sign is
  // the only thing wrong.
  auto negative = video(ffi::kRgba, 1, 1, 4, 1);
  negative.stride = -4;
  ASSERT_TRUE(control.push_video(name, negative));
  auto nodata = video(ffi::kRgba, 1, 1, 4, 1);
  nodata.null_data = true;
  ASSERT_TRUE(control.push_video(name, nodata));
  ASSERT_TRUE(control.push_video(name, video(ffi::fourcc('U', 'Y', 'V', 'Y'), 2, 2, 8, 1)));
  ASSERT_TRUE(control.push_video(name, video(ffi::kRgba, 2, 0, 8, 1)));
  fence(control, name);

  {
    std::lock_guard lock(got->mutex);
    ASSERT_EQ(got->frames.size(), 2u);
    const Frame& rgbx = got->frames[0];
    EXPECT_EQ(rgbx.width, 2u);
    EXPECT_EQ(rgbx.height, 2u);
    ASSERT_EQ(rgbx.pixels.size(), 16u) << "rows are packed without their padding";
    EXPECT_EQ(rgbx.pixels, (std::vector<uint8_t>{0, 0, 9, 255, 1, 0, 9, 255, 0, 1, 9, 255, 1, 1, 9, 255}));
    const Frame& rgba = got->frames[1];
    EXPECT_EQ(rgba.pixels, (std::vector<uint8_t>{0, 0, 9, 7, 1, 0, 9, 7})) << "RGBA keeps its alpha";
  }
  // Refused frames must go back to the runtime just like delivered ones.
  EXPECT_TRUE(eventually([&] { return control.outstanding() == 0; }));
  EXPECT_TRUE(calls_named(control, "bad free").empty());
  receiver->close();
}

TEST(NdiReceiver, FitsEachOutputKeepingTheAspect) {
  auto& control = fake();
  const std::string name = "Fit";
  auto receiver = open_receiver(name);
  ASSERT_TRUE(receiver);
  auto small = std::make_shared<Collected>();
  auto large = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(100, 100, kEveryFrame, collect(small), watch(small)));
  ASSERT_TRUE(receiver->add_video(1000, 1000, kEveryFrame, collect(large), watch(large)));
  // The scale is the smaller of 100 / 400 and 100 / 200, a quarter, which gives 100 by 50.
  ASSERT_TRUE(control.push_video(name, video(ffi::kRgba, 400, 200, 1600, 255)));
  fence(control, name);
  ASSERT_EQ(small->count(), 1u);
  ASSERT_EQ(large->count(), 1u);
  // Read without the lock: the fence has passed and nothing more is pushed, so the receive thread
  // no longer touches the list.
  const Frame& s = small->frames[0];
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(100u, 50u));
  EXPECT_EQ(std::make_pair(s.source_width, s.source_height), std::make_pair(400u, 200u));
  EXPECT_EQ(s.pixels.size(), 100u * 50 * 4);
  // Pixel (1, 1) samples source pixel (4, 4).
  EXPECT_EQ(s.pixels[(1 * 100 + 1) * 4 + 0], 4);
  EXPECT_EQ(s.pixels[(1 * 100 + 1) * 4 + 1], 4);
  const Frame& l = large->frames[0];
  EXPECT_EQ(std::make_pair(l.width, l.height), std::make_pair(400u, 200u)) << "a smaller frame keeps its size";
  receiver->close();
}

TEST(NdiReceiver, EachOutputRunsAtItsOwnRate) {
  auto& control = fake();
  const std::string name = "Rates";
  auto receiver = open_receiver(name);
  ASSERT_TRUE(receiver);
  auto thirty = std::make_shared<Collected>();
  auto one = std::make_shared<Collected>();
  auto zero = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(8, 8, 30, collect(thirty), watch(thirty)));
  ASSERT_TRUE(receiver->add_video(8, 8, 1, collect(one), watch(one)));
  // A rate of 0 is treated as one frame a second, so it is held to the same bounds as the output
  // at 1.
  ASSERT_TRUE(receiver->add_video(8, 8, 0, collect(zero), watch(zero)));
  auto frame = video(ffi::kRgba, 2, 2, 8, 255);
  auto start = std::chrono::steady_clock::now();
  // Long enough for frames at about 0, 1 and 2 seconds at the slowest rate, so at least two are
  // certain.
  const auto span = std::chrono::milliseconds(2300);
  int pushed = 0;
  // Each wake-up time is reckoned from the start, so late ones do not add up; 2.3 s at 16,667 µs
  // makes 138 frames.
  for (auto next = start; next - start < span; next += std::chrono::microseconds(16667)) {
    std::this_thread::sleep_until(next);
    control.push_video(name, frame);
    ++pushed;
  }
  fence(control, name);
  // Measured after the fence, so a slow run raises the upper bounds with it. At exactly 2.3 s they
  // would be 70 frames for the fast output and 3 for the slow ones.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Upper bounds are exact (one frame per interval, plus the first); lower bounds leave room for a busy machine.
  EXPECT_LE(thirty->count(), static_cast<size_t>(seconds * 30) + 1);
  EXPECT_GE(thirty->count(), 25u) << "of " << pushed << " frames at 60 Hz";
  for (auto& slow : {one, zero}) {
    EXPECT_LE(slow->count(), static_cast<size_t>(seconds) + 1);
    EXPECT_GE(slow->count(), 2u);
  }
  receiver->close();
}

TEST(NdiReceiver, WaitsForAFirstConnectionWithoutLimit) {
  auto& control = fake();
  const std::string name = "NeverThere";  // no source of this name: never a connection
  // open_lost_after() takes the limit as an argument, which keeps these tests short;
  // open_receiver() uses the real one.
  auto opened = Receiver::open_lost_after(open_api(), name, "", false, std::chrono::milliseconds(200));
  ASSERT_TRUE(opened);
  auto receiver = opened.value();
  auto got = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(8, 8, 30, collect(got), watch(got)));
  // Many times the limit.
  ASSERT_TRUE(eventually([&] { return control.captures(name) >= 12; }));
  // The limit starts to count only once a connection has been seen, so a source that has not
  // appeared yet is waited for.
  EXPECT_FALSE(receiver->finished());
  EXPECT_EQ(got->ends(), 0);
  receiver->close();
}

TEST(NdiReceiver, ALostSourceEndsVideoOnceAndFinishesWithoutAudio) {
  auto& control = fake();
  const std::string name = "Flaky";
  control.add_source(name, std::string("10.0.0.9:5960"));
  const auto limit = std::chrono::milliseconds(1500);
  auto opened = Receiver::open_lost_after(open_api(), name, "", false, limit);
  ASSERT_TRUE(opened);
  auto receiver = opened.value();
  auto a = std::make_shared<Collected>();
  auto b = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(8, 8, 30, collect(a), watch(a)));
  ASSERT_TRUE(receiver->add_video(8, 8, 30, collect(b), watch(b)));
  // Without this the receiver might never have seen the source, and would wait without limit as in
  // the test above.
  settle(control, name);  // the connection has been seen

  // Back well within the limit: every output stays.
  control.set_connected(name, false);
  auto away = control.captures(name);
  // Two passes, so that the absence is noticed before the source comes back; otherwise nothing
  // would have been tested.
  ASSERT_TRUE(eventually([&] { return control.captures(name) >= away + 2; }));
  control.set_connected(name, true);
  auto back = control.captures(name);
  ASSERT_TRUE(eventually([&] { return control.captures(name) >= back + 20; }));  // longer than the limit
  // Had the short absence left the clock running, the receiver would have given up by now.
  EXPECT_FALSE(receiver->finished());
  EXPECT_EQ(a->ends() + b->ends(), 0);

  auto lost = std::chrono::steady_clock::now();
  control.set_connected(name, false);
  ASSERT_TRUE(eventually([&] { return receiver->finished(); }));
  // The clock may run from the last pass that saw the source, slightly before the disconnect, so
  // finishing a little early is allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, limit - std::chrono::milliseconds(150));
  // Read straight after finished() turns true, so the outputs have to be told of the end before
  // that.
  EXPECT_EQ(a->ends(), 1);
  EXPECT_EQ(b->ends(), 1);
  // A finished receiver takes no new outputs; the caller has to open another.
  EXPECT_EQ(receiver->add_video(8, 8, 30, collect(a), watch(a)).error(), kFinished);
  receiver->close();
  control.reset();
}

TEST(NdiReceiver, ALostSourceKeepsFeedingItsAudio) {
  auto& control = fake();
  const std::string name = "FlakyWithSound";
  control.add_source(name, std::string("10.0.0.9:5961"));
  auto opened = Receiver::open_lost_after(open_api(), name, "", false, std::chrono::milliseconds(300));
  ASSERT_TRUE(opened);
  auto receiver = opened.value();
  auto v = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(8, 8, 30, collect(v), watch(v)));
  std::optional<Feed> slot = Feed{std::make_shared<SharedRing>(16, 960), 2};
  // With an audio output present, losing the source ends the video outputs but not the receiver.
  ASSERT_TRUE(receiver->add_audio(slot));
  settle(control, name);
  control.set_connected(name, false);
  ASSERT_TRUE(eventually([&] { return v->ends() == 1; }));
  EXPECT_FALSE(receiver->finished());
  // The new output is accepted although the source is still away.
  EXPECT_TRUE(receiver->add_video(8, 8, 30, collect(v), watch(v))) << "a receiver with sound goes on";
  receiver->close();
  control.reset();
}

TEST(NdiReceiver, TheRealLimitIsFiveSeconds) {
  auto& control = fake();
  const std::string name = "FiveSeconds";
  control.add_source(name, std::string("10.0.0.9:5962"));
  auto receiver = open_receiver(name);
  ASSERT_TRUE(receiver);
  auto got = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(8, 8, 30, collect(got), watch(got)));
  settle(control, name);
  auto lost = std::chrono::steady_clock::now();
  control.set_connected(name, false);
  // The long time-out is only for a busy machine; the check on the next line is the one that
  // matters.
  ASSERT_TRUE(eventually([&] { return receiver->finished(); }, std::chrono::milliseconds(30000)));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(4850));
  EXPECT_EQ(got->ends(), 1);
  receiver->close();
  control.reset();
}

// No source of this name was added, so the lost-source limit never starts: the error alone ends
// the receiver.
TEST(NdiReceiver, ACaptureErrorWithoutAudioFinishesAtOnce) {
  auto& control = fake();
  const std::string name = "Broken";
  auto receiver = open_receiver(name);
  ASSERT_TRUE(receiver);
  auto got = std::make_shared<Collected>();
  ASSERT_TRUE(receiver->add_video(8, 8, 30, collect(got), watch(got)));
  ASSERT_TRUE(control.push_error(name));
  ASSERT_TRUE(eventually([&] { return receiver->finished(); }));
  EXPECT_EQ(got->ends(), 1);
  receiver->close();
}

TEST(NdiReceiver, SoundReachesTheRingAsStereoBlocks) {
  auto& control = fake();
  const std::string name = "Sound";
  AudioRig rig(name);

  ASSERT_TRUE(control.push_audio(name, sound(48000, 2, 1000)));
  fence(control, name);
  auto stereo = drain(*rig.ring);
  // At 48 kHz the remainder goes out as a short block at once; nothing is held back to fill 480.
  EXPECT_EQ(stereo.frames, (std::vector<size_t>{480, 480, 40}));
  ASSERT_EQ(stereo.left.size(), 1000u);
  // Steps of 1 / 4096 are exact in a float, so plain equality shows that the samples were not
  // altered.
  EXPECT_EQ(stereo.left[999], 1.0f + 999 / 4096.0f) << "48 kHz passes through unresampled";
  EXPECT_EQ(stereo.right[0], 2.0f);

  ASSERT_TRUE(control.push_audio(name, sound(48000, 1, 300)));
  fence(control, name);
  auto mono = drain(*rig.ring);
  ASSERT_EQ(mono.frames, (std::vector<size_t>{300}));
  EXPECT_EQ(mono.left[10], 1.0f + 10 / 4096.0f);
  EXPECT_EQ(mono.right, mono.left) << "a mono source is heard equally in both ears";

  // 64 is the most channels accepted; a block with 65 is dropped in the next test.
  for (int32_t channels : {3, 64}) {
    ASSERT_TRUE(control.push_audio(name, sound(48000, channels, 100)));
    fence(control, name);
    auto many = drain(*rig.ring);
    ASSERT_EQ(many.frames, (std::vector<size_t>{100})) << channels;
    EXPECT_EQ(many.left[0], 1.0f);
    EXPECT_EQ(many.right[0], 2.0f) << "the first two of " << channels;
  }

  // Through the resampler as well.
  ASSERT_TRUE(control.push_audio(name, sound(44100, 1, 1000)));
  fence(control, name);
  auto resampled = drain(*rig.ring);
  ASSERT_FALSE(resampled.left.empty());
  // A mono source must stay identical in both ears after resampling too.
  EXPECT_EQ(resampled.right, resampled.left);
}

// Each block is wrong in one respect, so a check that goes missing lets exactly one of them
// through to the ring.
TEST(NdiReceiver, MalformedSoundIsDropped) {
  auto& control = fake();
  const std::string name = "BadSound";
  AudioRig rig(name);
  auto code = sound(48000, 2, 100);
  code.fourcc = ffi::fourcc('F', 'L', 'T', 'P');
  // One frame more than a second of sound at this rate.
  auto tooMany = sound(8000, 2, 8001);
  auto shortStride = sound(48000, 2, 100);
  // 100 float samples take 400 bytes, so this is one byte short.
  shortStride.stride = 399;
  auto nodata = sound(48000, 2, 100);
  nodata.null_data = true;
  auto channels = sound(48000, 65, 10);
  auto rate = sound(192001, 2, 10);
  for (const auto& bad : {code, tooMany, shortStride, nodata, channels, rate, sound(48000, 2, 0)}) {
    ASSERT_TRUE(control.push_audio(name, bad));
  }
  fence(control, name);
  EXPECT_TRUE(drain(*rig.ring).frames.empty());
  // Dropped blocks must be given back to the runtime as well.
  EXPECT_TRUE(eventually([&] { return control.outstanding() == 0; }));
}

TEST(NdiReceiver, OtherRatesAreResampledInWholeChunks) {
  auto& control = fake();
  const std::string name = "Resampled";
  AudioRig rig(name);
  // Two whole chunks of 480 go through; 40 frames wait.
  ASSERT_TRUE(control.push_audio(name, sound(44100, 2, 1000)));
  fence(control, name);
  // A second resampler run in step with the receiver's gives the expected length. The output of a
  // chunk can vary, so it is asked for before each of the two chunks, with one processed in
  // between.
  auto reference = make_resampler(44100);
  size_t expected = reference->output_frames_next();
  std::vector<float> scratch(reference->output_frames_max() * 2);
  // Silence is enough, as only the number of frames is compared.
  std::vector<float> in(480);
  const std::span<const float> ins[2] = {in, in};
  // Both channels share one scratch buffer, the left in the first half and the right in the
  // second.
  const std::span<float> outs[2] = {{scratch.data(), reference->output_frames_max()},
                                    {scratch.data() + reference->output_frames_max(), reference->output_frames_max()}};
  (void)reference->process(ins, outs);
  expected += reference->output_frames_next();
  auto out = drain(*rig.ring);
  size_t total = 0;
  for (size_t k : out.frames) {
    // A chunk of 480 at 44.1 kHz becomes about 522 frames, more than a block holds, so it has to
    // be split.
    EXPECT_LE(k, 480u);
    total += k;
  }
  EXPECT_EQ(total, expected);

  // 400 frames at 44.1 kHz wait; a block at another rate drops them, so 560 frames at 32 kHz make one chunk
  // (720 frames at 48 kHz) where 960 kept frames would have made two.
  ASSERT_TRUE(control.push_audio(name, sound(44100, 2, 400)));
  // The 40 frames left from before and these 400 make 440, still short of a chunk, so all the
  // output below comes from the 32 kHz block: 480 × 48 / 32 = 720.
  ASSERT_TRUE(control.push_audio(name, sound(32000, 2, 560)));
  fence(control, name);
  auto changed = drain(*rig.ring);
  total = 0;
  for (size_t k : changed.frames) total += k;
  EXPECT_EQ(total, 720u);
}

TEST(NdiReceiver, OutputsComeAndGo) {
  auto& control = fake();
  const std::string name = "Outputs";
  // The last argument opens the receiver for sound only, which is why the video output is refused
  // below.
  auto receiver = open_receiver(name, true);
  ASSERT_TRUE(receiver);
  auto got = std::make_shared<Collected>();
  EXPECT_EQ(receiver->add_video(8, 8, 30, collect(got), watch(got)).error(), kSoundOnly);
  auto recv = calls_named(control, "NDIlib_recv_create_v3");
  ASSERT_FALSE(recv.empty());
  int32_t bandwidth = 0;
  // Offset 20 of the creation record holds the bandwidth.
  std::memcpy(&bandwidth, recv.back().bytes.data() + 20, 4);
  EXPECT_EQ(bandwidth, 10) << "an audio-only receiver asks for sound only";
  EXPECT_EQ(control.receiver_tally(name), std::make_pair(true, false));

  std::optional<Feed> slot = Feed{std::make_shared<SharedRing>(4, 960), 2};
  auto first = receiver->add_audio(slot);
  ASSERT_TRUE(first);
  // The first call moved the feed out of slot, so offering the same slot again finds it empty.
  EXPECT_EQ(receiver->add_audio(slot).error(), kFeedTaken);
  std::optional<Feed> second = Feed{std::make_shared<SharedRing>(4, 960), 2};
  auto other = receiver->add_audio(second);
  ASSERT_TRUE(other);
  EXPECT_GT(other.value(), first.value());
  // remove() answers whether the last output has just gone: false for an unknown id, false while
  // the other output remains, and true for the final one.
  EXPECT_FALSE(receiver->remove(999'999'999)) << "an unknown id changes nothing";
  EXPECT_FALSE(receiver->remove(first.value()));
  EXPECT_TRUE(receiver->remove(other.value()));

  receiver->close();
  EXPECT_EQ(calls_named(control, "NDIlib_recv_destroy").empty(), false);
  auto tallies = calls_named(control, "NDIlib_recv_set_tally");
  ASSERT_FALSE(tallies.empty());
  // The runtime must hear that the source is no longer on air while the handle is still valid.
  EXPECT_EQ(tallies.back().bytes, (std::vector<uint8_t>{0, 0})) << "tally off before the receiver goes";
  EXPECT_EQ(control.receivers(name), 0u);
  receiver->close();  // a second close does nothing
}

TEST(NdiReceiver, AFinishedReceiverKeepsTheCallersFeed) {
  auto& control = fake();
  const std::string name = "Done";
  auto receiver = open_receiver(name);
  ASSERT_TRUE(control.push_error(name));
  ASSERT_TRUE(eventually([&] { return receiver->finished(); }));
  std::optional<Feed> slot = Feed{std::make_shared<SharedRing>(4, 960), 2};
  // The feed is taken only on success, so after a refusal the caller can still pass it to another
  // receiver.
  EXPECT_EQ(receiver->add_audio(slot).error(), kFinished);
  EXPECT_TRUE(slot);
  receiver->close();
}

TEST(NdiReceiver, NoReceiverFromTheRuntimeIsRefused) {
  // The null table gives no receiver handle, and open() must turn that into an error instead of a
  // receiver that can never capture.
  auto opened = Receiver::open(open_api("nulls"), "Any", "", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNoReceiver);
}

}  // namespace
