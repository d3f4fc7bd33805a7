/*
 * Checks the audio side of the media object as a plugin host would drive it: prepare, then process
 * block by block with an optional transport and MIDI events. The calling test plays the audio
 * thread, while the harness runs the JS thread on which a FakeAudio is installed or replaced and
 * where MIDI and transport messages are posted. In offline mode process also waits for the JS
 * thread to settle before it renders. The last tests feed the recorder directly through the tap
 * the media object sets on an installed audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "MediaHarness.h"
#include "Bits.h"

namespace tavrin::player {
namespace {

using testing::eventually;
using testing::FakeAudio;
using testing::Gate;
using testing::MediaHarness;

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;

// Stereo output for one process call. It starts filled with 7, a value neither silence nor the
// fake audio produces, so untouched samples can be told from rendered ones.
struct Block {
  explicit Block(uint32_t frames, float fill = 7.0f) : left(frames, fill), right(frames, fill) {}
  float* outputs[2] = {nullptr, nullptr};
  std::vector<float> left, right;
  // Fills in the pointers at each call and not in the constructor, so they refer to this object's
  // own vectors even after the block was copied or moved.
  float* const* pointers() {
    outputs[0] = left.data();
    outputs[1] = right.data();
    return outputs;
  }
};

TEST(MediaPrepare, ChecksTheHostsFigures) {
  // Covers both ends of the accepted range: one frame with no inputs and one output passes, as do
  // 16 inputs and 64 outputs, while one channel more on either side is refused. Another sample
  // rate gets its own status, since the figure is valid but not supported. NaN needs a case of its
  // own because it compares false with every limit.
  struct Case {
    const char* name;
    double rate;
    uint32_t frames, inputs, outputs;
    TavrinPlayerStatus status;
  } cases[] = {
      {"no frames", 48000, 0, 2, 2, 1},        {"rate NaN", kNaN, 256, 2, 2, 1},
      {"rate infinite", kInf, 256, 2, 2, 1},   {"17 inputs", 48000, 256, 17, 2, 1},
      {"no outputs", 48000, 256, 2, 0, 1},     {"65 outputs", 48000, 256, 2, 65, 1},
      {"other rate", 44100, 256, 2, 2, 4},     {"widest", 48000, 4096, 16, 64, 0},
      {"no inputs", 48000, 1, 0, 1, 0},
  };
  MediaHarness harness;
  for (const auto& c : cases) EXPECT_EQ(harness.media().prepareAudio(c.rate, c.frames, c.inputs, c.outputs), c.status) << c.name;
}

TEST(MediaProcess, AnswersBeforePrepareAndForMissingPointers) {
  MediaHarness harness;
  Block block(64);
  EXPECT_EQ(harness.media().process(nullptr, block.pointers(), 64, nullptr, nullptr, 0),
            TAVRIN_PLAYER_AUDIO_NOT_PREPARED);
  EXPECT_EQ(block.left[0], 7.0f) << "an unprepared block touches nothing";
  ASSERT_EQ(harness.media().prepareAudio(48000, 64, 0, 2), TAVRIN_PLAYER_OK);
  EXPECT_EQ(harness.media().process(nullptr, nullptr, 64, nullptr, nullptr, 0), TAVRIN_PLAYER_INVALID_ARGUMENT);
  // Claims two events but passes no event array, which must be refused before anything reads it.
  EXPECT_EQ(harness.media().process(nullptr, block.pointers(), 64, nullptr, nullptr, 2),
            TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(harness.media().process(nullptr, block.pointers(), 64, nullptr, nullptr, 0), TAVRIN_PLAYER_OK);
  // Just the last call rendered, so the refused ones above must not have moved the sample count.
  EXPECT_EQ(harness.media().stats().samples, 64u);
}

TEST(MediaProcess, RendersSilenceWithoutAudioAndTheAudioOnceInstalled) {
  MediaHarness harness;
  ASSERT_EQ(harness.media().prepareAudio(48000, 64, 0, 2), TAVRIN_PLAYER_OK);
  Block silent(64);
  ASSERT_EQ(harness.media().process(nullptr, silent.pointers(), 64, nullptr, nullptr, 0), TAVRIN_PLAYER_OK);
  // The block held 7 before, so zeros prove that silence was written and the buffer was not merely
  // left alone.
  EXPECT_EQ(silent.left, std::vector<float>(64, 0.0f));
  EXPECT_EQ(silent.right, std::vector<float>(64, 0.0f));
  auto audio = std::make_shared<FakeAudio>();
  harness.install(audio);
  EXPECT_NE(audio->tap.load(), nullptr) << "the recorder observes the installed audio";
  Block rendered(64);
  ASSERT_EQ(harness.media().process(nullptr, rendered.pointers(), 64, nullptr, nullptr, 0), TAVRIN_PLAYER_OK);
  EXPECT_EQ(rendered.left, std::vector<float>(64, 1.0f));
  harness.install(nullptr);
  EXPECT_EQ(audio->tap.load(), nullptr) << "a retired audio no longer feeds the player's recorder";
}

TEST(MediaProcess, EventsAreClampedIntoTheBlockOnTheEngineClockWhenOnePlays) {
  struct Case {
    const char* name;
    int64_t next;
    const char* midi;
  } cases[] = {
      {"no engine", -1, R"({"events":[{"bytes":[144,60,100],"sampleTime":255}],"kind":"midi","version":1})"},
      {"engine", 10000, R"({"events":[{"bytes":[144,60,100],"sampleTime":10255}],"kind":"midi","version":1})"},
  };
  for (const auto& c : cases) {
    MediaHarness harness;
    auto audio = std::make_shared<FakeAudio>();
    // A next sample time of -1 means that no engine plays; other values are the engine's clock at
    // the start of the block.
    audio->next = c.next;
    harness.install(audio);
    ASSERT_EQ(harness.media().prepareAudio(48000, 256, 0, 2), TAVRIN_PLAYER_OK);
    Block block(256);
    // Offset 1000 lies past a block of 256 frames and is moved to its last frame, 255. On an
    // engine clock of 10000 that becomes 10255; without an engine the block starts at 0. The
    // length 3 keeps the fourth byte out of the message.
    const TavrinPlayerMidiEvent late{1000, 3, {0x90, 60, 100, 0}};
    ASSERT_EQ(harness.media().process(nullptr, block.pointers(), 256, nullptr, &late, 1), TAVRIN_PLAYER_OK);
    // The empty task makes the JS thread come round, so the lines posted by the block can be read
    // below.
    harness.onThread([] {});
    bool seen = false;
    for (const auto& line : harness.posted().take()) seen = seen || line == c.midi;
    EXPECT_TRUE(seen) << c.name;
  }
}

TEST(MediaProcess, OnlyAPlayingTransportFarFromTheEngineJumps) {
  // The engine expects sample 1000 and the block has 256 frames. A position up to 256 away counts
  // as normal drift between host and engine: 1256 and 744 are left alone, 1257 and 743 jump. The
  // lowest position is there because subtracting 1000 from it does not fit in 64 bits.
  struct Case {
    const char* name;
    int64_t position;
    uint32_t playing;
    bool jumps;
  } cases[] = {
      {"256 ahead", 1256, 1, false},  {"257 ahead", 1257, 1, true},   {"256 behind", 744, 1, false},
      {"257 behind", 743, 1, true},   {"far, stopped", 90000, 0, false},
      {"lowest position", std::numeric_limits<int64_t>::min(), 1, true},
      {"highest position", std::numeric_limits<int64_t>::max(), 1, true},
  };
  for (const auto& c : cases) {
    MediaHarness harness;
    auto audio = std::make_shared<FakeAudio>();
    audio->next = 1000;
    harness.install(audio);
    ASSERT_EQ(harness.media().prepareAudio(48000, 256, 0, 2), TAVRIN_PLAYER_OK);
    Block block(256);
    const TavrinPlayerTransport transport{c.position, c.playing, 0, 0};
    ASSERT_EQ(harness.media().process(nullptr, block.pointers(), 256, &transport, nullptr, 0), TAVRIN_PLAYER_OK);
    EXPECT_EQ(audio->transportPosition.load(), c.position) << c.name << ": the mixer hears every transport";
    EXPECT_EQ(harness.media().takeMidiPending(), c.jumps) << c.name;
  }
}

TEST(MediaProcess, EventsPastTheClocksRangeAreRefusedNotWrapped) {
  MediaHarness harness;
  auto audio = std::make_shared<FakeAudio>();
  audio->next = 1000;
  harness.install(audio);
  ASSERT_EQ(harness.media().prepareAudio(48000, 256, 0, 2), TAVRIN_PLAYER_OK);
  Block block(256);
  // The event at offset 9 would land past the largest 64-bit value and wrap to a negative time. It
  // has to be counted as refused, and no posted line may carry such a time.
  const TavrinPlayerTransport transport{std::numeric_limits<int64_t>::max(), 1, 0, 0};
  const TavrinPlayerMidiEvent event{9, 3, {0x90, 60, 100, 0}};
  ASSERT_EQ(harness.media().process(nullptr, block.pointers(), 256, &transport, &event, 1), TAVRIN_PLAYER_OK);
  EXPECT_EQ(harness.media().stats().midiRefused, 1u);
  harness.onThread([] {});
  for (const auto& line : harness.posted().take()) EXPECT_EQ(line.find("\"sampleTime\":-"), std::string::npos) << line;
}

TEST(MediaLatency, Is128AndNeedsAnOutPointer) {
  MediaHarness harness;
  uint32_t latency = 0;
  EXPECT_EQ(harness.media().latencySamples(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(harness.media().latencySamples(&latency), TAVRIN_PLAYER_OK);
  EXPECT_EQ(latency, 128u);
}

// The audio thread keeps rendering while the JS thread replaces the audio again and again: the old audio
// must only be released once the audio thread has left it (the sanitizers catch a use after free).
TEST(MediaSetAudio, ReleasesTheOldAudioOnlyAfterTheAudioThreadLeftIt) {
  MediaHarness harness;
  ASSERT_EQ(harness.media().prepareAudio(48000, 64, 0, 2), TAVRIN_PLAYER_OK);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> blocks{0};
  std::thread audioThread([&] {
    Block block(64);
    const TavrinPlayerTransport transport{0, 1, 120, 0};
    while (!stop.load()) {
      harness.media().process(nullptr, block.pointers(), 64, &transport, nullptr, 0);
      blocks.fetch_add(1);
    }
  });
  // The swaps must race a rendering audio thread, not finish before it starts.
  ASSERT_TRUE(eventually([&] { return blocks.load() > 0; }));
  for (int i = 0; i < 200; ++i) {
    // A weak pointer watches the audio without keeping it alive, so it expires exactly when the
    // last owner lets go.
    std::weak_ptr<FakeAudio> watched;
    harness.onThread([&] {
      auto audio = std::make_shared<FakeAudio>();
      // Alternates between a playing engine and none, so the swaps meet both ways a block can be
      // timed.
      audio->next = i % 2 ? 500 : -1;
      watched = audio;
      // The move hands over the test's reference. A copy left in this scope would blur who
      // released the audio.
      harness.media().setAudio(std::move(audio));
    });
    // Has to wait until the audio thread has left the old audio, since the check that follows
    // expects it to be gone already.
    harness.install(nullptr);
    ASSERT_TRUE(watched.expired()) << "the player held the only reference, and dropped it";
  }
  ASSERT_TRUE(eventually([&] { return blocks.load() > 0; }));
  // The flag must be set before the join, or the loop would run on and the join would not return.
  stop = true;
  audioThread.join();
}

// Fixture for offline rendering, where process may block up to the time limit. The limit goes into
// the harness at construction, so a test that needs another one derives a class; TEST_F builds the
// fixture without arguments and takes the default of 10 seconds.
class MediaOffline : public ::testing::Test {
 protected:
  explicit MediaOffline(uint32_t timeLimitMs = 10'000) : harness(config(timeLimitMs)) {}
  // Static because it runs while the fixture's members are still being built.
  static PlayerConfig config(uint32_t timeLimitMs) {
    PlayerConfig c;
    c.timeLimitMs = timeLimitMs;
    return c;
  }
  MediaHarness harness;
};

TEST_F(MediaOffline, EachBlockWaitsForTheProgramToSettle) {
  auto& media = harness.media();
  ASSERT_EQ(media.prepareAudio(48000, 128, 0, 2), TAVRIN_PLAYER_OK);
  ASSERT_EQ(media.setOffline(true), TAVRIN_PLAYER_OK);
  auto audio = std::make_shared<FakeAudio>();
  audio->next = 1000;
  harness.install(audio);
  // Drops what was posted so far, so the comparison below can demand the exact list.
  harness.posted().take();
  // Stands for a message that arrived from the host. It is what makes the next offline wait ask
  // for a frame.
  media.notePosted();
  const uint64_t framesBefore = harness.thread().stats().frames;
  Block block(128);
  // The engine is at 1000, so 9000 is a jump. The event at offset 5 must follow the new position
  // and carry 9005, not 1005.
  const TavrinPlayerTransport moved{9000, 1, 0, 0};
  const TavrinPlayerMidiEvent event{5, 3, {0x90, 60, 100, 0}};
  ASSERT_EQ(media.process(nullptr, block.pointers(), 128, &moved, &event, 1), TAVRIN_PLAYER_OK);
  // The wait returned, so the settle call and the drain already happened, before the block rendered.
  EXPECT_EQ(harness.called().take(), std::vector<std::string>{"settle:"});
  EXPECT_EQ(harness.posted().take(),
            (std::vector<std::string>{
                R"({"jump":9000,"kind":"hostTransport","midiHorizon":480,"tempo":null,"version":1})",
                R"({"events":[{"bytes":[144,60,100],"sampleTime":9005}],"kind":"midi","version":1})"}))
      << "one jump, queued before the wait and not again after it";
  EXPECT_EQ(harness.thread().stats().frames, framesBefore + 1) << "a posted message asks for a frame";
  EXPECT_EQ(block.left[0], 1.0f);
  EXPECT_EQ(media.stats().offlineWaits, 1u);
  EXPECT_EQ(media.stats().offlineTimeouts, 0u);

  // The second block still waits for the program, which the wait count shows, but with no message
  // since the last one it must not cost another frame.
  ASSERT_EQ(media.process(nullptr, block.pointers(), 128, nullptr, nullptr, 0), TAVRIN_PLAYER_OK);
  EXPECT_EQ(harness.thread().stats().frames, framesBefore + 1) << "no new message, no frame";
  EXPECT_EQ(media.stats().offlineWaits, 2u);
}

class MediaOfflineShortLimit : public MediaOffline {
 protected:
  MediaOfflineShortLimit() : MediaOffline(20) {}
};

TEST_F(MediaOfflineShortLimit, AStalledProgramCostsAtMostTheTimeLimitAndTheBlockGoesOn) {
  auto& media = harness.media();
  ASSERT_EQ(media.prepareAudio(48000, 128, 0, 2), TAVRIN_PLAYER_OK);
  ASSERT_EQ(media.setOffline(true), TAVRIN_PLAYER_OK);
  Gate gate;
  // Holds the JS thread, so the settle pass cannot run and process can get on just by reaching the
  // 20 ms limit.
  ASSERT_TRUE(gate.hold(harness.thread()));
  Block block(128);
  ASSERT_EQ(media.process(nullptr, block.pointers(), 128, nullptr, nullptr, 0), TAVRIN_PLAYER_OK);
  // With no audio installed the block is silent. Zero instead of the initial 7 shows that it was
  // rendered in spite of the timeout.
  EXPECT_EQ(block.left[0], 0.0f);
  EXPECT_EQ(media.stats().offlineWaits, 1u);
  EXPECT_EQ(media.stats().offlineTimeouts, 1u);
  // The pass that timed out is still queued. It runs once the thread is free and settles the
  // program exactly once.
  gate.open();
  ASSERT_TRUE(testing::settle(harness.thread()));
  EXPECT_EQ(harness.called().take(), std::vector<std::string>{"settle:"}) << "the late pass still settles";
}

TEST(MediaRecorder, ArmsWithinItsLimitsAndHandsOverAFinishedRecording) {
  MediaHarness harness;
  auto& media = harness.media();
  struct Case {
    uint32_t frames;
    TavrinPlayerStatus status;
  } arms[] = {{0, 1}, {192001, 1}, {4, 0}, {4, 5}};
  for (const auto& c : arms) EXPECT_EQ(media.audioRecord(c.frames), c.status) << c.frames;
  auto collect = [](void* user, const uint8_t* bytes, size_t length) {
    static_cast<std::vector<uint8_t>*>(user)->assign(bytes, bytes + length);
  };
  std::vector<uint8_t> bytes;
  EXPECT_EQ(media.audioRecording(nullptr, &bytes), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(media.audioRecording(collect, &bytes), TAVRIN_PLAYER_UNAVAILABLE) << "nothing finished yet";

  auto audio = std::make_shared<FakeAudio>();
  harness.install(audio);
  PlayerAudioRecorder* recorder = audio->tap.load();
  ASSERT_NE(recorder, nullptr);
  // Only the addresses of these two matter; they stand for two engines that the recorder tells
  // apart.
  int engine = 0, other = 0;
  const double silentLeft[3] = {0, 0, 0};
  const double* silent[2] = {silentLeft, nullptr};
  // Silence before the first sound is not recorded, so these three frames use up none of the four.
  // The missing right plane must be tolerated.
  recorder->afterRead(&engine, silent, 3);
  const double left1[4] = {0, 0, 1, 2}, right1[4] = {0, 0, -1, -2};
  const double* first[2] = {left1, right1};
  // The two leading zero frames are skipped as well, and recording starts in the middle of the
  // block with 1 and -1. That makes two of four frames.
  recorder->afterRead(&engine, first, 4);
  const double noise[2] = {9, 9};
  const double* foreign[2] = {noise, noise};
  recorder->afterRead(&other, foreign, 2);  // another engine while one is recorded
  EXPECT_EQ(media.audioRecording(collect, &bytes), TAVRIN_PLAYER_UNAVAILABLE) << "two of four frames";
  const double left2[3] = {3, 4, 5}, right2[3] = {-3, -4, -5};
  const double* second[2] = {left2, right2};
  // Two more frames complete the recording, so 5 and -5 at the end of this block are left out.
  recorder->afterRead(&engine, second, 3);
  ASSERT_EQ(media.audioRecording(collect, &bytes), TAVRIN_PLAYER_OK);
  // Four frames of two channels at 8 bytes a sample make 64 bytes. The channels are stored one
  // after the other, all of the left and then all of the right, not interleaved.
  ASSERT_EQ(bytes.size(), 4u * 16u);
  std::vector<double> samples(8);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  EXPECT_EQ(samples, (std::vector<double>{1, 2, 3, 4, -1, -2, -3, -4}));
  EXPECT_EQ(media.audioRecord(2), TAVRIN_PLAYER_OK) << "a finished recording may be armed again";
}

TEST(MediaRecorder, NaNCountsAsSound) {
  PlayerAudioRecorder recorder;
  ASSERT_TRUE(recorder.arm(1));
  // The first frame is silent and skipped, so the one frame asked for has to be the NaN. It
  // differs from 0 but is not greater than 0, so a test for loudness by size would miss it and the
  // recorder would go on waiting.
  const double left[2] = {0, kNaN};
  const double* planes[2] = {left, nullptr};
  int engine = 0;
  recorder.afterRead(&engine, planes, 2);
  EXPECT_EQ(recorder.state(), PlayerAudioRecorder::kDone);
}

// Registration needs a runtime that keeps data (the audio binding's tests use the real one).
TEST(MediaFindAudio, FindsNothingWhereNoAudioWasRegistered) {
  testing::FakeRuntime runtime;
  EXPECT_EQ(findPlayerAudio(runtime), nullptr);
}

}  // namespace
}  // namespace tavrin::player
