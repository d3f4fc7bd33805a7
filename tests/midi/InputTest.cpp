/*
 * Checks the way of an incoming message from the device to its listeners: a device time is mapped
 * onto the shell's clock, the message is encoded for the page, and subscribers hear it if it came
 * through the port's lead input. The first tests call the clock, the encoders and the callbacks
 * directly with times set by hand. The fan-out tests open inputs on a whole `MidiWorld` and emit
 * from the fake sequencer, so there the page's log has to be waited for.
 */
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "midi/input.h"

namespace tavrin::test::midistate {
namespace {

using shell::midi::DeviceClock;
using shell::midi::InputMessage;

// A stamp is the device time plus an offset, the smallest arrival delay seen, which may creep up
// by 1 µs per ms of arrival time. In the worked mapping the first packet sets 1,000,000 - 5,000 =
// 995,000. The second suggests 995,500 but 1,500 µs allow a rise of 1, so its stamp is 6,000 +
// 995,001 = 1,001,001.
TEST(MidiDeviceTime, MapsOntoTheShellClock) {
  struct Step {
    uint64_t now;
    std::optional<uint64_t> device;
    uint64_t stamp;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the worked mapping", {{1'000'000, 5'000, 1'000'000}, {1'001'500, 6'000, 1'001'001}}},
      {"a packet without device time leaves the mapping alone",
       {{1'000'000, 5'000, 1'000'000}, {1'000'700, std::nullopt, 1'000'700}, {1'001'500, 6'000, 1'001'001}}},
      {"a device time earlier than the last one",
       {{1'000'000, 5'000, 1'000'000}, {1'002'000, 4'000, 4'000 + 995'002}}},
      {"a shorter delay is taken at once", {{1'000'000, 5'000, 1'000'000}, {1'000'100, 7'000, 1'000'100}}},
      // Offset -4,000,000; after the restart it may rise only 1 µs per ms, so stamps stay 0 until caught up.
      {"a device clock ahead restarting near 0",
       {{1'000'000, 5'000'000, 1'000'000},
        {1'001'000, 100, 0},
        {1'002'000, 1'100, 0},
        {2'000'000, 4'000'000, 4'000'000 - 4'000'000 + 1'000}}},
      {"no device time at all", {{7, std::nullopt, 7}, {3, std::nullopt, 3}}},
  };
  for (const auto& c : cases) {
    // A fresh clock for each case, since the offset carries over from step to step.
    DeviceClock clock;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(clock.stamp(s.now, s.device), s.stamp) << c.what << ", step " << i;
    }
  }
}

TEST(MidiDeviceTime, StampsBeyondTheRangeBecomeZero) {
  DeviceClock clock;
  EXPECT_EQ(clock.stamp(10, UINT64_MAX), 10u);
  // Offset 10 - (2^64 - 1); a device time of 0 lands below 0.
  EXPECT_EQ(clock.stamp(11, 0), 0u);
  DeviceClock late;
  EXPECT_EQ(late.stamp(UINT64_MAX, 0), UINT64_MAX);
  // The new delay, 2^64 - 6, is smaller than the old 2^64 - 1 and replaces it, so the sum is again
  // exactly the clock reading.
  EXPECT_EQ(late.stamp(UINT64_MAX, 5), UINT64_MAX) << "a stamp never passes the clock reading";
}

TEST(MidiInputForms, UmpFrameAndJsonMessage) {
  // The frame is the 64-bit stamp followed by the words, each with its lowest byte first:
  // 0x40901234 becomes 34 12 90 40.
  const std::vector<uint32_t> words = {0x40901234, 0xA1B2C3D4};
  EXPECT_EQ(shell::midi::encode_packet(0x0102030405060708, words),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0x34, 0x12, 0x90, 0x40, 0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(shell::midi::to_json(InputMessage{{144, 60, 100}, 1'500'000}).dump(),
            R"({"bytes":[144,60,100],"micros":1500000})");
}

TEST(MidiInputCallbacks, UmpPacketsReachThePageStampedAndLostOnesAreReportedOnce) {
  RecordingPage page;
  ManualClock clock;
  clock.set(2'000'000);
  auto sink = shell::midi::ump_input_callback(page, clock.fn());
  const std::vector<uint32_t> words = {0x20903C64};
  sink(words, std::nullopt);
  sink(words, 500);  // first device time: mapped to the arrival
  ASSERT_EQ(page.log->frames.size(), 2u);
  EXPECT_EQ(page.log->frames[0], shell::midi::encode_packet(2'000'000, words));
  EXPECT_EQ(page.log->frames[1], shell::midi::encode_packet(2'000'000, words));
  // Copies of a RecordingPage share one log, so closing it here also closes the channel the
  // callback writes to.
  page.log->closed = true;
  testing::internal::CaptureStderr();
  // Every packet after is lost the same way: said once.
  for (int i = 0; i < 3; ++i) sink(words, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a UMP packet could not reach the webview: the page that opened the channel is gone\n");
}

TEST(MidiInputCallbacks, MidiMessagesReachThePageAndLeadsSubscribers) {
  RecordingPage page;
  ManualClock clock;
  clock.set(9'000);
  auto subscribers = std::make_shared<shell::midi::Subscribers>();
  auto leads = std::make_shared<shell::midi::Leads>();
  std::vector<std::pair<std::string, InputMessage>> heard;
  subscribers->add(0, std::make_shared<shell::midi::InputListener>(
                          [&](const std::string& port, const InputMessage& m) { heard.emplace_back(port, m); }));
  // The callback is made before its connection has an id, so it reads port and id from this shared
  // object, filled in later.
  auto identity = std::make_shared<shell::midi::InputIdentity>();
  auto callback = shell::midi::midi_input_callback(subscribers, leads, identity, page, clock.fn());
  const std::vector<uint8_t> note = {0x90, 60, 100};
  callback(1'000, note);
  EXPECT_TRUE(heard.empty()) << "no id yet: the page only";
  identity->port = "24:0";
  identity->connection.store(4);
  // The lead's id now equals the callback's own connection, 4, which lets the subscriber hear the
  // message.
  leads->map["24:0"] = 4;
  callback(2'000, note);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, "24:0");
  EXPECT_EQ(heard[0].second.micros, 9'000u) << "time stands still: the smaller delay is kept";
  // Another connection leads the port, so this message goes to the page alone; the page's log
  // below still counts all three.
  leads->map["24:0"] = 2;
  callback(3'000, note);
  EXPECT_EQ(heard.size(), 1u) << "not the port's lead";
  EXPECT_EQ(page.log->json, (std::vector<std::string>(3, R"({"bytes":[144,60,100],"micros":9000})")));
  page.log->closed = true;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) callback(4'000, note);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a MIDI message could not reach the webview: the page that opened the channel is gone\n");
}

TEST(MidiLeads, LowestConnectionOfEachPort) {
  // Port "a" has connections 7, 3 and 9, given out of order, and 3 must win.
  const auto leads = shell::midi::choose_leads({{7, "a"}, {3, "a"}, {5, "b"}, {9, "a"}});
  EXPECT_EQ(leads, (std::unordered_map<std::string, uint64_t>{{"a", 3}, {"b", 5}}));
  EXPECT_TRUE(shell::midi::choose_leads({}).empty());
}

// Counts what the subscriber hears, waited for by the test thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> ports;

  // The listener keeps a plain `this`, so the Heard must stay alive for as long as messages can
  // reach it. The lock is needed because messages may come in on another thread than the one
  // calling `count`.
  std::shared_ptr<shell::midi::InputListener> listener() {
    return std::make_shared<shell::midi::InputListener>([this](const std::string& port, const InputMessage&) {
      std::lock_guard guard(mutex);
      ports.push_back(port);
      arrived.notify_all();
    });
  }
  size_t count() {
    std::lock_guard guard(mutex);
    return ports.size();
  }
};

TEST(MidiFanOut, TwoPageInputsOnOnePortReachThePageTwiceAndTheSubscriberOnce) {
  MidiWorld w;
  const auto device = w.add_port(0, "In", kDeviceIn);
  Heard heard;
  w.midi->subscribers->add(w.midi->next_subscriber.fetch_add(1), heard.listener());
  // Burn ids so that the page's inputs are 3 and 4.
  w.add_port(1, "Out", kDeviceOut);
  // Inputs and outputs draw their ids from one counter, so these three outputs take 0, 1 and 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.midi->open_output("24:1"));
  RecordingPage first, second;
  auto a = w.midi->open_page_input("24:0", false, first);
  auto b = w.midi->open_page_input("24:0", false, second);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, 3u);
  EXPECT_EQ(*b, 4u);
  {
    std::lock_guard guard(w.midi->leads->lock);
    EXPECT_EQ(w.midi->leads->map.at("24:0"), 3u);
  }
  w.sequencer->emit(device, {0x90, 60, 100}, 10);
  ASSERT_EQ(first.wait_json(1).size(), 1u);
  ASSERT_EQ(second.wait_json(1).size(), 1u);
  // Both inputs got the message, but input 4 is not the lead and so does not pass it on to the
  // subscriber.
  EXPECT_EQ(heard.count(), 1u);

  w.midi->close_input(3);
  {
    std::lock_guard guard(w.midi->leads->lock);
    EXPECT_EQ(w.midi->leads->map.at("24:0"), 4u) << "the lead moves when 3 closes";
  }
  // Input 4 leads now, so the subscriber's count goes on to 2 without a gap or a double.
  w.sequencer->emit(device, {0x80, 60, 0}, 20);
  ASSERT_EQ(second.wait_json(2).size(), 2u);
  EXPECT_EQ(heard.count(), 2u);
  EXPECT_EQ(first.log->json.size(), 1u) << "a closed input reaches its page no more";

  w.midi->close_input(4);
  std::lock_guard guard(w.midi->leads->lock);
  EXPECT_TRUE(w.midi->leads->map.empty());
}

TEST(MidiFanOut, AFailedInputOpenTakesNoId) {
  MidiWorld w;
  RecordingPage page;
  // No port has been added yet. The id expected below is 0, which shows that the failure used none
  // up.
  auto missing = w.midi->open_page_input("24:0", false, page);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no MIDI input 24:0");
  w.add_port(0, "In", kDeviceIn);
  EXPECT_EQ(*w.midi->open_page_input("24:0", false, page), 0u);
}

}  // namespace
}  // namespace tavrin::test::midistate
