/*
 * Follows MIDI and host transport through PlayerMedia in both directions. Inbound, shell messages
 * from midiIn() and host events passed with process() are queued, and the pass after each JS task
 * drains them into JSON lines posted to the program, next to transport messages. Outbound, lines
 * given to readMidiOut() wait until the block in which they fall due, and midiOut() then hands
 * them to the host. Tests that need several messages in one pass hold the JS thread with a Gate,
 * queue everything and then open it. Reading the posts first waits for that thread to settle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MediaHarness.h"

namespace tavrin::player {
namespace {

using testing::eventually;
using testing::Gate;
using testing::MediaHarness;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Compares raw text, so it relies on the JSON having no space after the colon. The order of the
// lines is kept.
std::vector<std::string> ofKind(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

// A three-byte message; the fourth data byte is padding. 0x90 is 144, so key 60 appears in the
// posted JSON as [144,60,100].
TavrinPlayerMidiEvent note(uint32_t offset, uint8_t key) { return {offset, 3, {0x90, key, 100, 0}}; }

// A prepared player with no audio: blocks render silence and MIDI keeps host-sample times.
class MediaMidi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(media().prepareAudio(48000, 256, 0, 2), TAVRIN_PLAYER_OK);
    ASSERT_TRUE(testing::settle(harness.thread()));
    // Drops whatever the preparation posted, so that tests see only their own lines.
    harness.posted().take();
  }
  PlayerMedia& media() { return harness.media(); }
  // Renders one stereo block on the calling thread and throws the sound away. What stays is the
  // effect on time: the host sample count grows by `frames`, and event offsets count from the
  // block's start.
  void block(uint32_t frames, const std::vector<TavrinPlayerMidiEvent>& events = {},
             const TavrinPlayerTransport* transport = nullptr) {
    std::vector<float> left(frames), right(frames);
    float* outputs[2] = {left.data(), right.data()};
    ASSERT_EQ(media().process(nullptr, outputs, frames, transport, events.empty() ? nullptr : events.data(),
                              static_cast<uint32_t>(events.size())),
              TAVRIN_PLAYER_OK);
  }
  // Settles the JS thread first, so lines from work that is already queued are included. Taking
  // them empties the store for the next check.
  std::vector<std::string> drainedPosts() {
    EXPECT_TRUE(testing::settle(harness.thread()));
    return harness.posted().take();
  }

  MediaHarness harness;
};

TEST_F(MediaMidi, MidiInChecksItsBytes) {
  const uint8_t bytes[4] = {0x90, 60, 100, 0};
  struct Case {
    const uint8_t* bytes;
    size_t length;
    TavrinPlayerStatus status;
  } cases[] = {{nullptr, 3, 1}, {bytes, 0, 1}, {bytes, 4, 1}, {bytes, 1, 0}, {bytes, 2, 0}, {bytes, 3, 0}};
  for (const auto& c : cases) EXPECT_EQ(media().midiIn(c.bytes, c.length, 0), c.status) << c.length;
}

TEST_F(MediaMidi, ShellMidiWithoutADeviceIsStampedWithTheHostSampleCount) {
  block(256);
  block(128);
  const uint8_t bytes[3] = {0x90, 64, 90};
  // With no device running, the time argument plays no part: the stamp is the number of samples
  // rendered so far, 256 + 128 = 384.
  ASSERT_EQ(media().midiIn(bytes, 3, 123456789), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(eventually([&] { return harness.posted().size() > 0; }));
  EXPECT_EQ(ofKind(drainedPosts(), "midi"),
            std::vector<std::string>{R"({"events":[{"bytes":[144,64,90],"sampleTime":384}],"kind":"midi","version":1})"});
}

TEST_F(MediaMidi, FullShellQueueAnswers2AndCountsTheOverflow) {
  Gate gate;
  // While the gate holds the JS thread nothing is drained, so exactly 1024 messages fill the queue
  // and the next one has to be turned away.
  ASSERT_TRUE(gate.hold(harness.thread()));
  const uint8_t clock = 0xf8;
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(media().midiIn(&clock, 1, 0), TAVRIN_PLAYER_OK) << i;
  EXPECT_EQ(media().midiIn(&clock, 1, 0), TAVRIN_PLAYER_QUEUE_FULL);
  EXPECT_EQ(media().stats().midiOverflowed, 1u);
  gate.open();
  // The refused message is not made up for later: only the 1024 accepted ones are delivered.
  ASSERT_TRUE(eventually([&] { return media().stats().midiDelivered == 1024; }));
}

TEST_F(MediaMidi, HostMessagesComeBeforeShellMessagesOfTheSameTime) {
  block(256);
  Gate gate;
  ASSERT_TRUE(gate.hold(harness.thread()));
  const uint8_t shell[3] = {0x90, 1, 1};
  // Queued before the host's note on purpose. Both carry time 256, so the order in the post comes
  // from the rule for equal times and not from arrival.
  ASSERT_EQ(media().midiIn(shell, 3, 0), TAVRIN_PLAYER_OK);  // stamped 256
  block(256, {note(0, 2)});                                   // host time 256
  gate.open();
  const auto midi = ofKind(drainedPosts(), "midi");
  ASSERT_EQ(midi.size(), 1u);
  EXPECT_EQ(midi[0],
            R"({"events":[{"bytes":[144,2,100],"sampleTime":256},{"bytes":[144,1,1],"sampleTime":256}],"kind":"midi","version":1})");
}

TEST_F(MediaMidi, ManyMessagesGoOutInSlicesOf1024) {
  Gate gate;
  ASSERT_TRUE(gate.hold(harness.thread()));
  std::vector<TavrinPlayerMidiEvent> events;
  // The offsets wrap at 256 to stay inside the block.
  for (uint32_t i = 0; i < 1000; ++i) events.push_back(note(i % 256, 60));
  block(256, events);
  const uint8_t clock = 0xf8;
  for (int i = 0; i < 500; ++i) ASSERT_EQ(media().midiIn(&clock, 1, 0), TAVRIN_PLAYER_OK);
  gate.open();
  const auto midi = ofKind(drainedPosts(), "midi");
  // 1000 host events and 500 shell messages make 1500, which leave as 1024 + 476.
  ASSERT_EQ(midi.size(), 2u);
  EXPECT_EQ(countOf(midi[0], "sampleTime"), 1024u);
  EXPECT_EQ(countOf(midi[1], "sampleTime"), 476u);
  EXPECT_TRUE(media().takeMidiPending());
  EXPECT_FALSE(media().takeMidiPending()) << "the poll takes the flag once";
}

TEST_F(MediaMidi, AJumpSplitsTheMidiAroundAHostTransportMessage) {
  auto audio = std::make_shared<testing::FakeAudio>();
  // The fake engine stays at sample 1000, so offset 3 in the first block becomes 1003. The second
  // block's transport puts the position at 5000, so offset 4 there becomes 5004.
  audio->next = 1000;
  harness.install(audio);
  harness.posted().take();
  Gate gate;
  ASSERT_TRUE(gate.hold(harness.thread()));
  block(256, {note(3, 60)});
  const TavrinPlayerTransport moved{5000, 1, 0, 0};
  block(256, {note(4, 61)}, &moved);
  gate.open();
  const auto posts = drainedPosts();
  // The jump has to arrive between the two MIDI posts, or the program would read times from both
  // sides of it on one timeline. The transport's tempo of 0 is posted as null.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0], R"({"events":[{"bytes":[144,60,100],"sampleTime":1003}],"kind":"midi","version":1})");
  EXPECT_EQ(posts[1], R"({"jump":5000,"kind":"hostTransport","midiHorizon":480,"tempo":null,"version":1})");
  EXPECT_EQ(posts[2], R"({"events":[{"bytes":[144,61,100],"sampleTime":5004}],"kind":"midi","version":1})");
}

TEST_F(MediaMidi, TempoReachesTheProgramOnlyWhenItChanges) {
  // The steps build on each other, since each one is compared with the tempo posted before it.
  // NaN, 0, negative and infinite values all mean no tempo, so only the first of them posts null
  // and the rest change nothing.
  struct Step {
    double tempo;
    const char* expected;  // null: nothing is posted
  } steps[] = {
      {120, R"({"jump":null,"kind":"hostTransport","midiHorizon":480,"tempo":120,"version":1})"},
      {120, nullptr},
      {std::numeric_limits<double>::quiet_NaN(), R"({"jump":null,"kind":"hostTransport","midiHorizon":480,"tempo":null,"version":1})"},
      {0, nullptr},
      {-5, nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {90.5, R"({"jump":null,"kind":"hostTransport","midiHorizon":480,"tempo":90.5,"version":1})"},
  };
  for (const auto& step : steps) {
    const TavrinPlayerTransport transport{0, 0, step.tempo, 0};
    block(64, {}, &transport);
    // The empty task guarantees a full pass after the block, which matters for the steps that
    // expect no post.
    harness.onThread([] {});
    const auto posts = ofKind(drainedPosts(), "hostTransport");
    if (step.expected) {
      EXPECT_EQ(posts, std::vector<std::string>{step.expected}) << step.tempo;
    } else {
      EXPECT_TRUE(posts.empty()) << step.tempo;
    }
  }
}

TEST_F(MediaMidi, ARestartSendsTheTransportAgain) {
  const TavrinPlayerTransport transport{0, 0, 100, 0};
  block(64, {}, &transport);
  ASSERT_EQ(ofKind(drainedPosts(), "hostTransport").size(), 1u);
  // No block follows, so the repeated message must come from the transport the player still
  // remembers. onThread() returns after the pass that posts it.
  harness.onThread([&] { media().forgetHostTransport(); });
  const auto lines = harness.posted().take();
  EXPECT_EQ(ofKind(lines, "hostTransport"),
            std::vector<std::string>{R"({"jump":null,"kind":"hostTransport","midiHorizon":480,"tempo":100,"version":1})"});
}

TEST(MidiHorizon, RoundsTheLargestBlockUpAndAddsOneBlock) {
  // The values fit rounding up to a multiple of 128, adding 128, and never going below 480: 257
  // gives 384 + 128 = 512, while 256 gives 256 + 128 = 384 and is raised to 480.
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 480},    {256, 480},   {257, 512},
                                                 {512, 640},  {1000, 1152}, {1024, 1152}};
  for (const auto& [frames, horizon] : cases) EXPECT_EQ(midiHorizonFor(frames), horizon) << frames;
}

TEST(MidiHorizon, Is480UntilPreparedAndNeedsAnOutPointer) {
  // Uses a bare harness because the MediaMidi fixture would already have prepared the player.
  MediaHarness harness;
  uint32_t horizon = 0;
  EXPECT_EQ(harness.media().midiHorizonSamples(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  ASSERT_EQ(harness.media().midiHorizonSamples(&horizon), TAVRIN_PLAYER_OK);
  EXPECT_EQ(horizon, 480u);
  ASSERT_EQ(harness.media().prepareAudio(48000, 1024, 2, 2), TAVRIN_PLAYER_OK);
  ASSERT_EQ(harness.media().midiHorizonSamples(&horizon), TAVRIN_PLAYER_OK);
  EXPECT_EQ(horizon, 1152u);
}

// Inherits the preparation with blocks of 256, so the horizon in these tests is 480 samples.
class MediaMidiOut : public MediaMidi {
 protected:
  // Returns only after the line was read on the JS thread, so the next block can already play its
  // events.
  void programSays(const std::string& line) {
    harness.onThread([&] { media().readMidiOut(line); });
  }
  std::vector<TavrinPlayerMidiEvent> take(uint32_t capacity) {
    std::vector<TavrinPlayerMidiEvent> out(capacity);
    // Starts at a value no test expects, so a call that left the count unwritten would show up as
    // 99 events.
    uint32_t count = 99;
    EXPECT_EQ(media().midiOut(out.data(), capacity, &count), TAVRIN_PLAYER_OK);
    out.resize(count);
    return out;
  }
};

TEST_F(MediaMidiOut, EventsLeaveInTheBlockTheHorizonPutsThem) {
  block(256);  // host 0..256, no engine
  programSays(R"({"kind":"midiOut","events":[{"bytes":[144,60,100],"sampleTime":0}]})");  // due at 480
  EXPECT_TRUE(take(8).empty()) << "not due in the block 0..256";
  // This block covers host samples 256 to 512. The event is due at 0 + 480, which is offset 480 -
  // 256 = 224.
  block(256);
  const auto due = take(8);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].frameOffset, 224u);
  EXPECT_EQ(due[0].length, 3u);
  EXPECT_EQ(due[0].data[0], 0x90);
  EXPECT_EQ(due[0].data[3], 0) << "the fourth byte is cleared";
}

TEST_F(MediaMidiOut, EventsTooFarAheadPlayAtOnce) {
  block(256);
  // With the horizon the first event would be due at 5280, far past the block that ends at 512.
  // The second time is 2^63 - 1024, the largest double below 2^63, so times near the top of the
  // 64-bit range are covered too. Both must come out at offset 0.
  programSays(R"({"kind":"midiOut","events":[{"bytes":[176,7,1],"sampleTime":4800},)"
              R"({"bytes":[176,7,2],"sampleTime":9223372036854774784}]})");
  block(256);
  const auto due = take(8);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].frameOffset, 0u);
  EXPECT_EQ(due[1].frameOffset, 0u);
}

TEST_F(MediaMidiOut, ASmallCapacityLeavesTheRestForTheNextCall) {
  block(256);
  programSays(R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":0},{"bytes":[2],"sampleTime":0},)"
              R"({"bytes":[3],"sampleTime":0}]})");
  programSays(R"({"kind":"midi","events":[{"bytes":[4],"sampleTime":0}]})");  // not program output MIDI
  block(256);
  // Three events are due but only two fit. The third is kept for the next call without another
  // block, and byte 4 from the line of kind "midi" never appears.
  const auto first = take(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].data[0], 1);
  const auto second = take(2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].data[0], 3);
  EXPECT_TRUE(take(2).empty());
}

TEST_F(MediaMidiOut, ChecksItsPointers) {
  TavrinPlayerMidiEvent event{};
  uint32_t count = 7;
  EXPECT_EQ(media().midiOut(&event, 1, nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(media().midiOut(nullptr, 1, &count), TAVRIN_PLAYER_INVALID_ARGUMENT);
  // A null event pointer is allowed when the capacity is 0; the count is still written, replacing
  // the 7.
  EXPECT_EQ(media().midiOut(nullptr, 0, &count), TAVRIN_PLAYER_OK);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace tavrin::player
