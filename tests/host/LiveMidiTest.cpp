// MIDI between the shell's ports and the player: clock samples, the time mapping, "midiOut" sends and the
// input forwarder over the scripted table.
#include <gtest/gtest.h>

#include <limits>

#include "LiveSupport.h"
#include "player/midi.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace pmidi = shell::player::midi;
using player::PlayerMidi;
using webview::Json;

// A clock line pairs the player's timeMs with the host time at which it was observed, and later
// due times are worked out from that pair. None of these calls passes a MIDI service, so reading
// the clock must not need one.
TEST(LiveMidiClock, EachClockLineReplacesTheSampleAndOthersChangeNothing) {
  PlayerMidi midi;
  EXPECT_EQ(midi.clock(), std::nullopt);
  // Readings on either side of the call bound host_micros, whose exact value the test cannot know.
  const uint64_t before = shell::midi::clock_micros();
  pmidi::observe(midi, nullptr, R"({"kind":"clock","timeMs":1500,"version":1})");
  const uint64_t after = shell::midi::clock_micros();
  auto first = midi.clock();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->time_ms, 1500.0);
  EXPECT_GE(first->host_micros, before);
  EXPECT_LE(first->host_micros, after);

  // A negative and fractional timeMs is kept as it is, neither clamped nor rounded.
  pmidi::observe(midi, nullptr, R"({"kind":"clock","timeMs":-2.25,"version":1})");
  EXPECT_EQ(midi.clock()->time_ms, -2.25);
  const auto kept = midi.clock();
  // In turn: a time given as a string, no time, a null time, a kind in the wrong case, the quoted
  // word only inside another kind's message, and an object that never closes.
  for (const char* text : {R"({"kind":"clock","timeMs":"3000"})", R"({"kind":"clock"})",
                           R"({"kind":"clock","timeMs":null})", R"({"kind":"Clock","timeMs":7})",
                           R"({"kind":"diagnostic","message":"\"clock\"","timeMs":7})", R"({"kind":"clock","timeMs":7)"}) {
    pmidi::observe(midi, nullptr, text);
    // The whole sample is compared, so a bad line may not even refresh host_micros while keeping
    // the old time.
    EXPECT_EQ(midi.clock(), kept) << text;
  }
}

// Finding the words in the text is not enough. The refused lines have a longer kind that starts
// the same way, an array holding both words, a kind that is itself an array, and a repeated key
// whose later value differs.
TEST(LiveMidiClock, ReadKindNeedsTheQuotedKindAsTheObjectsKind) {
  EXPECT_TRUE(pmidi::read_kind(R"({"kind":"midiOut","events":[]})", "midiOut").has_value());
  EXPECT_FALSE(pmidi::read_kind(R"({"kind":"midiOutput"})", "midiOut").has_value());
  EXPECT_FALSE(pmidi::read_kind(R"(["kind","midiOut"])", "midiOut").has_value());
  EXPECT_FALSE(pmidi::read_kind(R"({"kind":["midiOut"]})", "midiOut").has_value());
  EXPECT_FALSE(pmidi::read_kind(R"({"kind":"midiOut","kind":"clock"})", "midiOut").has_value());
}

// Sample times run at 48,000 a second, so 96,000 is 2000 ms. Against a clock sample of 1000 ms at
// host time H that is 1000 ms later, hence H + 1,000,000 µs. Results outside the unsigned range
// are held at its ends: 500,000 - 1,000,000 gives 0, and the largest int64 sample time gives kMax.
TEST(LiveMidiClock, DueTimesFollowTheSample) {
  constexpr uint64_t H = 5'000'000;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<pmidi::ClockSample> clock;
    int64_t sampleTime;
    uint64_t due;
  };
  const std::vector<Case> cases = {
      {"a second after the sample", pmidi::ClockSample{H, 1000}, 96'000, H + 1'000'000},
      {"a second before the sample: past", pmidi::ClockSample{H, 1000}, 0, H - 1'000'000},
      {"below zero", pmidi::ClockSample{500'000, 1000}, 0, 0},
      {"negative sample time", pmidi::ClockSample{H, 0}, -48'000'000, 0},
      {"beyond u64", pmidi::ClockSample{H, 0}, std::numeric_limits<int64_t>::max(), kMax},
      {"a half rounds away from zero", pmidi::ClockSample{0, 0}, 3, 63},  // 62.5 µs
      {"a fraction below a half", pmidi::ClockSample{0, 0}, 1, 21},       // 20.83 µs
      {"no clock sample: now", std::nullopt, 96'000, 777},
  };
  // The last argument stands for the current time and shows in the result only when there is no
  // clock sample. Three samples are 62.5 µs, and the expected 63 rules out rounding halves to
  // even, which would give 62.
  for (const auto& c : cases) EXPECT_EQ(pmidi::due_micros(c.clock, c.sampleTime, 777), c.due) << c.name;
}

// Lines go through the same observe call the clock tests use, but with a recording service behind
// it, so each test can check both what was sent and what was printed. The service's log is not
// cleared between lines of one test.
class LiveMidiOut : public testing::Test {
 protected:
  // Sends the line and answers what reached standard error.
  std::string observe(const std::string& text) {
    testing::internal::CaptureStderr();
    pmidi::observe(midi_, &service_, text);
    return testing::internal::GetCapturedStderr();
  }
  // Ports and times are left out, but the order of the sends is kept across ports.
  std::vector<std::vector<uint8_t>> bytesSent() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& sent : service_.sent()) out.push_back(sent.bytes);
    return out;
  }

  PlayerMidi midi_;
  RecordingMidi service_;
};

TEST_F(LiveMidiOut, SystemExclusiveIsDroppedUnlessAllowedAndOrderIsKept) {
  const std::string line =
      R"({"events":[{"bytes":[144,60,100],"sampleTime":0},{"bytes":[240,67,16,247],"sampleTime":0},)"
      R"({"bytes":[128,60,0],"sampleTime":0,"extra":1}],"kind":"midiOut","version":1})";
  // The last argument of select decides whether messages starting with 240 may go out.
  midi_.select({}, {"out"}, false);
  EXPECT_EQ(observe(line), "");
  EXPECT_EQ(bytesSent(), (std::vector<std::vector<uint8_t>>{{144, 60, 100}, {128, 60, 0}}));
  midi_.select({}, {"out"}, true);
  EXPECT_EQ(observe(line), "");
  // The first two entries are still those of the earlier line; the three after them show the
  // system exclusive message in its own place between its neighbours.
  EXPECT_EQ(bytesSent(), (std::vector<std::vector<uint8_t>>{
                             {144, 60, 100}, {128, 60, 0}, {144, 60, 100}, {240, 67, 16, 247}, {128, 60, 0}}));
}

// Several of these lines begin with a valid entry, so an empty log shows that a line is checked to
// its end before its first event is sent. The sample time 9223372036854775808 is 2^63, one more
// than an int64 can hold.
TEST_F(LiveMidiOut, OneBadEntryDiscardsTheLine) {
  midi_.select({}, {"out"}, true);
  for (const char* line : {
           R"({"events":[{"bytes":[144,60,100],"sampleTime":0},{"bytes":[144,256,1],"sampleTime":0}],"kind":"midiOut"})",
           R"({"events":[{"bytes":[144,60,100],"sampleTime":0},{"bytes":[144,-1,1],"sampleTime":0}],"kind":"midiOut"})",
           R"({"events":[{"bytes":[144,60,100],"sampleTime":0.5}],"kind":"midiOut"})",
           R"({"events":[{"bytes":[144,60,100]}],"kind":"midiOut"})",
           R"({"events":[{"bytes":[144,60,100],"sampleTime":9223372036854775808}],"kind":"midiOut"})",
           R"({"events":[[[144,60,100]]],"kind":"midiOut"})",
           R"({"events":{"bytes":[144,60,100],"sampleTime":0},"kind":"midiOut"})",
           R"({"kind":"midiOut"})",
       }) {
    // A malformed line is dropped without a message, unlike a send that fails.
    EXPECT_EQ(observe(line), "") << line;
  }
  EXPECT_TRUE(service_.sent().empty());
  // The two-element array form is an entry too.
  observe(R"({"events":[[[144,61,100],0],{"bytes":[145,62,1],"sampleTime":-5}],"kind":"midiOut"})");
  // The negative sample time is valid, so both entries go out.
  EXPECT_EQ(bytesSent(), (std::vector<std::vector<uint8_t>>{{144, 61, 100}, {145, 62, 1}}));
}

TEST_F(LiveMidiOut, EventsGoToEveryOutputAtTheirMappedTimes) {
  // The names are deliberately out of alphabetical order: sends must follow the order of the
  // selection.
  midi_.select({}, {"b", "a"}, false);
  const uint64_t before = shell::midi::clock_micros();
  observe(R"({"events":[{"bytes":[144,60,100],"sampleTime":96000}],"kind":"midiOut"})");
  auto unmapped = service_.sent();
  ASSERT_EQ(unmapped.size(), 2u);
  EXPECT_EQ(unmapped[0].port, "b");
  EXPECT_EQ(unmapped[1].port, "a");
  // Before any "clock" the event is due at once, whatever its sample time.
  EXPECT_GE(unmapped[0].at, before);
  EXPECT_LE(unmapped[0].at, shell::midi::clock_micros());

  observe(R"({"kind":"clock","timeMs":1000})");
  // The expected times are built on the host time the clock line recorded, not on a fresh reading.
  const uint64_t h = midi_.clock()->host_micros;
  observe(R"({"events":[{"bytes":[144,60,100],"sampleTime":96000},{"bytes":[128,60,0],"sampleTime":0}],"kind":"midiOut"})");
  auto sent = service_.sent();
  ASSERT_EQ(sent.size(), 6u);
  // Indexes 0 and 1 belong to the unmapped line. Sample 96,000 is 2000 ms, 1000 ms past the
  // clock's 1000, so it is due at h + 1,000,000.
  EXPECT_EQ(sent[2], (RecordingMidi::Sent{"b", {144, 60, 100}, h + 1'000'000}));
  // Sample 0 lies a second before the clock sample; the other branch covers a host clock that has
  // not yet reached one second.
  EXPECT_EQ(sent[3].at, h >= 1'000'000 ? h - 1'000'000 : 0);
  // Port b received both events before a received its first, so a line is sent port by port.
  EXPECT_EQ(sent[4].port, "a");
}

// Sample 2,928,000 is 61 s, past the 60 s a send may be queued ahead. The spare second keeps the
// event over the limit although some time passes between the clock line and the send.
TEST_F(LiveMidiOut, ARefusedSendEndsThatPortsLineOnly) {
  midi_.select({}, {"first", "second"}, false);
  observe(R"({"kind":"clock","timeMs":0})");
  const std::string err = observe(
      R"({"events":[{"bytes":[144,1,1],"sampleTime":0},{"bytes":[144,2,1],"sampleTime":2928000},)"
      R"({"bytes":[144,3,1],"sampleTime":0}],"kind":"midiOut"})");  // the second is 61 s ahead
  EXPECT_EQ(err, "the player's MIDI could not reach first: a MIDI send may be queued at most 60000000 µs ahead\n"
                 "the player's MIDI could not reach second: a MIDI send may be queued at most 60000000 µs ahead\n");
  // The third event is due at once and would be accepted, yet neither port gets it, because the
  // refusal ended that port's line. The second port still starts from the first event.
  EXPECT_EQ(bytesSent(), (std::vector<std::vector<uint8_t>>{{144, 1, 1}, {144, 1, 1}}));
}

// The failing port comes first in the selection, so the send to the other one shows that the loop
// went on.
TEST_F(LiveMidiOut, AnOutputThatCannotOpenSparesTheNext) {
  service_.unopenable = {"gone"};
  midi_.select({}, {"gone", "here"}, false);
  const std::string err = observe(R"({"events":[{"bytes":[144,60,100],"sampleTime":0}],"kind":"midiOut"})");
  EXPECT_EQ(err, "the player's MIDI could not reach gone: the MIDI output could not be opened\n");
  ASSERT_EQ(service_.sent().size(), 1u);
  EXPECT_EQ(service_.sent()[0].port, "here");
}

TEST_F(LiveMidiOut, WithoutTheMidiStateNothingIsSent) {
  midi_.select({}, {"out"}, true);
  pmidi::observe(midi_, nullptr, R"({"events":[{"bytes":[144,60,100],"sampleTime":0}],"kind":"midiOut"})");
  EXPECT_TRUE(service_.sent().empty());
}

// Input takes the opposite way: a message handed to the service's subscribers is passed on to the
// running player, where the scripted table records it in midiIns. It may arrive after input() has
// returned, so tests wait for it before they compare.
class LiveMidiIn : public testing::Test {
 protected:
  void SetUp() override {
    // The script is shared by all tests of the process, so it is reset before this fixture puts
    // its own settings in.
    script().reset();
    script().recordStreaming = true;
    script().clock = 777'000;
    shell::player::compositor::record_context(shell::player::compositor::Caps{});
  }
  void TearDown() override { shell::player::compositor::record_context(std::nullopt); }

  void start() {
    ASSERT_EQ(player::start(nullptr, *state_, webview::Channel(link_, 1)), std::nullopt);
    // As `player_start` does when the MIDI state is managed.
    ASSERT_TRUE(pmidi::start_forwarding(state_, service_).ok());
  }
  void input(const std::string& port, std::vector<uint8_t> bytes) {
    // The 5 goes along with the bytes, but the player is expected to see its own clock's 777'000
    // instead.
    for (const auto& subscriber : service_->subscribers->snapshot()) (*subscriber)(port, {bytes, 5});
  }
  std::vector<std::vector<uint8_t>> takenBytes() {
    std::lock_guard lock(script().mutex);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& [bytes, time] : script().midiIns) out.push_back(bytes);
    return out;
  }
  // Waits until the marker reached the player: everything sent before it has been handled by then.
  void sendMarkerAndWait(const std::string& port) {
    // Both conditions are needed. Growth alone could come from an earlier message still on its
    // way, and a last entry of 0xF8 alone could be an earlier marker. The port must be selected,
    // or the marker never arrives and the wait fails.
    const size_t before = takenBytes().size();
    input(port, {0xF8});
    ASSERT_TRUE(waitFor([&] { return takenBytes().size() > before && takenBytes().back() == std::vector<uint8_t>{0xF8}; }));
  }

  std::shared_ptr<player::PlayerState> state_ = scriptedState();
  std::shared_ptr<RecordingMidi> service_ = std::make_shared<RecordingMidi>();
  std::shared_ptr<webview::WebviewLink> link_ = std::make_shared<webview::WebviewLink>();
};

TEST_F(LiveMidiIn, ASelectedPortsMessageReachesThePlayerStampedWithItsClock) {
  // The port is selected twice on purpose; a message delivered once per mention would show up
  // twice in the final list.
  state_->midi.select({"alsa:24:0", "alsa:24:0"}, {}, false);
  start();
  input("alsa:24:0", {0x90, 60, 100});
  ASSERT_TRUE(waitFor([&] { return !takenBytes().empty(); }));
  {
    // The lock ends with this block because takenBytes, used below, takes the same mutex.
    std::lock_guard lock(script().mutex);
    ASSERT_EQ(script().midiIns.size(), 1u);
    EXPECT_EQ(script().midiIns[0].first, (std::vector<uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(script().midiIns[0].second, 777'000u);
  }
  // Other ports, and messages of no byte or more than three, never reach the player.
  input("alsa:25:0", {0x90, 61, 100});
  input("alsa:24:0", {});
  input("alsa:24:0", {0xF0, 1, 2, 0xF7});
  input("alsa:24:0", {0x80, 60, 0});
  sendMarkerAndWait("alsa:24:0");
  // A dropped message leaves nothing to wait for. The marker sent after the dropped ones shows
  // they have been handled, so their absence here is final.
  EXPECT_EQ(takenBytes(), (std::vector<std::vector<uint8_t>>{{0x90, 60, 100}, {0x80, 60, 0}, {0xF8}}));
}

TEST_F(LiveMidiIn, AfterAStopInputIsDroppedAndARestartForwardsItWithOneRegistration) {
  state_->midi.select({"p"}, {}, false);
  start();
  // Kept to compare after the restart: the second start must find this registration and reuse it.
  const auto listener = state_->midi.listener();
  ASSERT_TRUE(listener.has_value());
  sendMarkerAndWait("p");

  pmidi::observe(state_->midi, nullptr, R"({"kind":"clock","timeMs":1500})");
  auto taken = player::stop(*state_, std::nullopt);
  // Lets go of what stop handed back before the next message is sent.
  taken.reset();
  input("p", {0x90, 1, 1});
  // The clock sample outlives the player.
  ASSERT_TRUE(state_->midi.clock().has_value());
  EXPECT_EQ(state_->midi.clock()->time_ms, 1500.0);

  start();
  EXPECT_EQ(state_->midi.listener(), listener);
  input("p", {0x90, 2, 2});
  sendMarkerAndWait("p");
  // Registered twice, each message would reach the player twice.
  EXPECT_EQ(takenBytes(), (std::vector<std::vector<uint8_t>>{{0xF8}, {0x90, 2, 2}, {0xF8}}));
}

// A device plays at its own rate while the player refuses: the first refusal is a line, the rest are counted.
TEST_F(LiveMidiIn, AnEmptySelectionStopsForwardingAndARefusalIsOneLine) {
  state_->midi.select({"p"}, {}, false);
  start();
  // One refusal for each of the 100 messages below, so the marker is the 101st call and is
  // accepted.
  script().statusesOf["midi_in"] = std::deque<uint32_t>(100, 2);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; i++) input("p", {0x90, 3, 3});
  // Waiting for the marker before the capture ends ensures all the refusals have been handled and
  // any line they print is caught.
  sendMarkerAndWait("p");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a MIDI message could not reach the player: the player's queue is full\n");
  state_->midi.select({}, {}, false);
  input("p", {0x90, 4, 4});
  // Selecting the port again is enough to resume forwarding; the player is not restarted.
  state_->midi.select({"p"}, {}, false);
  sendMarkerAndWait("p");
  // Only the two markers remain: neither the refused messages nor the one sent while nothing was
  // selected is recorded.
  EXPECT_EQ(takenBytes(), (std::vector<std::vector<uint8_t>>{{0xF8}, {0xF8}}));
}

}  // namespace
}  // namespace tavrin::host_test
