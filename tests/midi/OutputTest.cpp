/*
 * Follows outgoing MIDI from raw input to the device: bytes are cut into messages and UMP words
 * framed into packets, the send is checked and its cost reserved, and a scheduler later delivers
 * it and gives the cost back. The first tests call the cutting, framing and delivery functions
 * directly; the later ones go through a `MidiWorld`, where moving the manual clock decides what is
 * due. MIDI 1.0 and UMP sends share one budget, while ids are separate for the two kinds. A test
 * that checks the budget after delivery polls for it, since delivery happens apart from the
 * sending call.
 */
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "midi/output.h"

namespace tavrin::test::midistate {
namespace {

using shell::midi::cut_messages;
using shell::midi::frame_ump;
using Messages = std::vector<std::vector<uint8_t>>;

// A case with an empty `error` must succeed with exactly `messages`; otherwise the whole input is
// refused, even where a complete message came before the bad byte. Positions in the errors count
// from 0 and name either the start of the broken message or the byte that cannot start one. In the
// running status case the note fills bytes 0 to 2, so the data byte 0x3e at 3 has no status of its
// own.
TEST(MidiCut, MessagesAndRefusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Messages messages;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a clock byte inside a note goes first", {0x90, 0xF8, 0x3C, 0x64}, {{0xF8}, {0x90, 0x3C, 0x64}}, ""},
      {"active sensing inside sysex", {0xF0, 0x7E, 0xFE, 0x01, 0xF7}, {{0xFE}, {0xF0, 0x7E, 0x01, 0xF7}}, ""},
      {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {}, "byte 3 (0x3e) starts no message"},
      {"status inside a message", {0x90, 0x3C, 0x80}, {}, "the message at byte 0 holds a status byte"},
      {"status inside sysex", {0x90, 0x3C, 0x64, 0xF0, 0x01, 0x90}, {}, "the message at byte 3 holds a status byte"},
      {"incomplete", {0x90, 0x3C}, {}, "the message at byte 0 is incomplete"},
      {"sysex that never ends", {0xF0, 0x01}, {}, "the system exclusive message at byte 0 never ends"},
      {"tune request alone", {0xF6}, {{0xF6}}, ""},
      {"end of exclusive alone", {0xF7}, {}, "byte 0 (0xf7) starts no message"},
      {"undefined status", {0xC0, 0x05, 0xF4}, {}, "byte 2 (0xf4) starts no message"},
      {"empty", {}, {}, ""},
      {"every length of the table",
       {0x80, 1, 2, 0xB0, 1, 2, 0xC0, 1, 0xD0, 1, 0xE0, 1, 2, 0xF1, 1, 0xF2, 1, 2, 0xF3, 1, 0xFA, 0xFB, 0xFC, 0xFF},
       {{0x80, 1, 2}, {0xB0, 1, 2}, {0xC0, 1}, {0xD0, 1}, {0xE0, 1, 2}, {0xF1, 1}, {0xF2, 1, 2}, {0xF3, 1},
        {0xFA}, {0xFB}, {0xFC}, {0xFF}},
       ""},
  };
  for (const auto& c : cases) {
    auto cut = cut_messages(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(cut) << c.what << ": " << cut.error();
      EXPECT_EQ(*cut, c.messages) << c.what;
    } else {
      ASSERT_FALSE(cut) << c.what;
      EXPECT_EQ(cut.error(), c.error) << c.what;
    }
  }
}

TEST(MidiFrameUmp, PacketSizesOfEveryType) {
  // Packet length in words, indexed by message type 0 to 15.
  const std::vector<size_t> sizes = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  for (uint32_t type = 0; type < 16; ++type) {
    std::vector<uint32_t> words(sizes[type], 0x00AB0000);
    // The type sits in the top four bits, which the filler leaves at zero; type 4 gives
    // 0x41234567.
    words[0] = (type << 28) | 0x01234567u;
    auto framed = frame_ump(words);
    ASSERT_TRUE(framed) << "type " << type << ": " << framed.error();
    ASSERT_EQ(framed->size(), 1u) << "type " << type;
    EXPECT_EQ((*framed)[0], words) << "type " << type;
  }
}

TEST(MidiFrameUmp, BatchesAndRefusals) {
  // Type 4 takes the first two words, so 0xDEADBEEF is payload although its own top bits would
  // read as type 13.
  auto two = frame_ump(std::vector<uint32_t>{0x40901234, 0xDEADBEEF, 0x20903C64});
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (std::vector<std::vector<uint32_t>>{{0x40901234, 0xDEADBEEF}, {0x20903C64}}));

  auto short_packet = frame_ump(std::vector<uint32_t>{0x20903C64, 0x40901234});
  ASSERT_FALSE(short_packet);
  EXPECT_EQ(short_packet.error(), "the packet at word 1 (message type 0x4) needs 2 words");
  auto short_f = frame_ump(std::vector<uint32_t>{0xF0000000, 1, 2});
  ASSERT_FALSE(short_f);
  EXPECT_EQ(short_f.error(), "the packet at word 0 (message type 0xf) needs 4 words");

  // The limit counts words, not packets; one-word packets make the two numbers equal here.
  auto most = frame_ump(std::vector<uint32_t>(4096, 0x20903C64));
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->size(), 4096u);
  auto too_many = frame_ump(std::vector<uint32_t>(4097, 0x20903C64));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "a UMP batch may hold at most 4096 words");

  auto none = frame_ump({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// An output connection that records, and refuses the messages that begin with 0xF8.
class ScriptedOutput final : public shell::midi::OutputConnection {
 public:
  // The list is shared with the test, which can still read it after the connection has been moved
  // into `outputs`.
  explicit ScriptedOutput(std::shared_ptr<Messages> sent) : sent_(std::move(sent)) {}
  shell::midi::Status send(std::span<const uint8_t> message) override {
    // Reads the first byte unchecked, so a message must not be empty.
    if (message[0] == 0xF8) return shell::midi::Error{"the device refused"};
    sent_->emplace_back(message.begin(), message.end());
    return shell::midi::done();
  }

 private:
  std::shared_ptr<Messages> sent_;
};

TEST(MidiDelivery, CostFirstThenClearMarkAndOneLinePerFailedMessage) {
  Midi::Outputs outputs;
  shell::midi::Budget budget;
  auto sent = std::make_shared<Messages>();
  // Connection 3 has its clear mark at 5: items numbered below 5 are dropped, and 5 itself is
  // still sent.
  outputs.map.emplace(3, Midi::MidiOutput{{std::make_unique<ScriptedOutput>(sent), 5}, "24:0"});
  // The three cases below give back 100 each, which must leave 100 of these 400.
  ASSERT_TRUE(reserve(budget, 400, shell::midi::kMidiBudgetLimit));

  struct Case {
    const char* what;
    uint64_t connection;
    uint64_t seq;
    Messages expected_sent;
    std::string expected_err;
  };
  // In the case that sends, the refused 0xF8 costs one error line and the 0x80 after it still goes
  // out. A cleared item and one for a closed connection are dropped without a word.
  const std::vector<Case> cases = {
      {"below the clear mark", 3, 4, {}, ""},
      {"at the clear mark", 3, 5, {{0x90, 1, 2}, {0x80, 1, 2}}, "MIDI output 24:0 failed to send: the device refused\n"},
      {"a closed connection", 9, 50, {}, ""},
  };
  for (const auto& c : cases) {
    sent->clear();
    testing::internal::CaptureStderr();
    shell::midi::deliver_midi(outputs, budget, {{{0x90, 1, 2}, {0xF8}, {0x80, 1, 2}}, c.connection, 100, c.seq});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err) << c.what;
    EXPECT_EQ(*sent, c.expected_sent) << c.what;
  }
  EXPECT_EQ(waiting(budget), 100u) << "each item gave its cost back, sent or not";
}

TEST(MidiDelivery, UmpPacketsGoToTheRegistrysOutput) {
  auto source = std::make_shared<ListingSource>("alsa");
  shell::midi::Registry registry({source});
  // The part before the first colon selects the source, which is then given the rest, "24:0", as
  // the port. Error lines use the full id again.
  auto opened = registry.open_output("alsa:24:0");
  ASSERT_TRUE(opened) << opened.error();
  shell::midi::Budget budget;
  ASSERT_TRUE(reserve(budget, 136, shell::midi::kMidiBudgetLimit));
  shell::midi::deliver_ump(*registry.outputs(), budget, {{{0x20903C64}, {0x40901234, 0x1}}, *opened, 136, 0});
  ASSERT_EQ(source->sent().size(), 2u);
  EXPECT_EQ(source->sent()[1].words, (std::vector<uint32_t>{0x40901234, 0x1}));
  EXPECT_EQ(source->sent()[1].port, "24:0");
  EXPECT_EQ(waiting(budget), 0u);

  source->refusing = true;
  testing::internal::CaptureStderr();
  // Nothing is reserved for this item, so its cost is 0. Both packets are tried, hence two lines.
  shell::midi::deliver_ump(*registry.outputs(), budget, {{{0x20903C64}, {0x20903C65}}, *opened, 0, 1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "UMP output alsa:24:0 failed to send: the device is gone\n"
            "UMP output alsa:24:0 failed to send: the device is gone\n");
}

TEST(MidiOutputs, SixtyFourThenTheLimitAndOneMoreAfterAClose) {
  MidiWorld w;
  w.add_port(0, "Out", kDeviceOut);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 64; ++i) {
    auto id = w.midi->open_output("24:0");
    ASSERT_TRUE(id) << i << ": " << id.error();
    ids.push_back(*id);
  }
  EXPECT_EQ(ids.front(), 0u);
  EXPECT_EQ(ids.back(), 63u);
  auto refused = w.midi->open_output("24:0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "at most 64 MIDI connections of a kind may be open");
  // Makes room for one more. The refused open took no id, so the next one is 64.
  w.midi->close_output(ids[10]);
  auto again = w.midi->open_output("24:0");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 64u) << "ids are never reused";
  // Frees a place again, so that the refusal below comes from the unknown port and not from the
  // limit.
  w.midi->close_output(ids[11]);

  auto missing = w.midi->open_output("24:5");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no MIDI output 24:5");
}

// `output_for` answers either the id of an output or an error text, so each check picks the
// alternative it expects.
TEST(MidiOutputs, OutputForReusesAnOpenOutputOfThePort) {
  MidiWorld w;
  w.add_port(0, "Out", kDeviceOut);
  w.add_port(1, "Out 2", kDeviceOut);
  auto first = w.midi->output_for("24:0");
  ASSERT_EQ(std::get<uint64_t>(first), 0u);
  EXPECT_EQ(std::get<uint64_t>(w.midi->output_for("24:0")), 0u);
  EXPECT_EQ(std::get<uint64_t>(w.midi->output_for("24:1")), 1u);
  w.midi->close_output(0);
  // Id 1 went to port 24:1 in between, so the reopened output gets 2.
  EXPECT_EQ(std::get<uint64_t>(w.midi->output_for("24:0")), 2u) << "a closed output is opened afresh";
  EXPECT_EQ(std::get<std::string>(w.midi->output_for("24:9")), "no MIDI output 24:9");
}

TEST(MidiSend, HorizonAndRefusalsBeforeQueueing) {
  MidiWorld w;
  w.add_port(0, "Out", kDeviceOut);
  const uint64_t id = *w.midi->open_output("24:0");
  // The horizon is measured from this reading: 1,000,000 + 60,000,000 = 61,000,000 is the last
  // time accepted.
  w.clock.set(1'000'000);
  const std::vector<uint8_t> note = {0x90, 0x3C, 0x64};
  EXPECT_EQ(w.midi->send(id, note, 61'000'000), std::nullopt) << "exactly the horizon ahead";
  EXPECT_EQ(w.midi->send(id, note, 61'000'001), "a MIDI send may be queued at most 60000000 µs ahead");
  EXPECT_EQ(w.midi->send(id, note, 0), std::nullopt) << "a past time";
  EXPECT_EQ(w.midi->send(id, std::vector<uint8_t>{0x90}, 0), "the message at byte 0 is incomplete");
  EXPECT_EQ(w.midi->send(77, {}, 0), std::nullopt) << "no bytes: the connection is not looked up";
  EXPECT_EQ(w.midi->send(77, note, 0), "no open MIDI output 77");

  const std::vector<uint32_t> packet = {0x20903C64};
  // UMP output 0 is not open, yet the error is about the time, so the horizon is checked before
  // the connection is looked up. MIDI output 0 being open does not help the next call, since UMP
  // ids are looked up in the registry.
  EXPECT_EQ(w.midi->send_ump(0, packet, 61'000'001), "a MIDI send may be queued at most 60000000 µs ahead");
  EXPECT_EQ(w.midi->send_ump(0, packet, 0), "no open UMP output 0");
  EXPECT_EQ(w.midi->send_ump(0, {}, 0), std::nullopt);
  // Framing also comes before the lookup: the incomplete packet is reported, not the missing
  // output.
  EXPECT_EQ(w.midi->send_ump(0, std::vector<uint32_t>{0x40000000}, 0),
            "the packet at word 0 (message type 0x4) needs 2 words");
}

TEST(MidiSend, SendClearSendDeliversOnlyTheSecond) {
  MidiWorld w;
  const auto port = w.add_port(0, "Out", kDeviceOut);
  const uint64_t id = *w.midi->open_output("24:0");
  ASSERT_EQ(w.midi->send(id, std::vector<uint8_t>{0x90, 1, 1}, 1'000'000), std::nullopt);
  // Affects what is already queued. The next send is numbered after the clear mark and goes out,
  // although it has the same due time as the dropped one.
  w.midi->clear_output(id);
  ASSERT_EQ(w.midi->send(id, std::vector<uint8_t>{0x90, 2, 2}, 1'000'000), std::nullopt);
  // Makes the remaining note due. Until here the clock stood at 0, so neither send could leave
  // before the clear.
  w.clock.set(1'000'000);
  // Wakes the scheduler now rather than at the first item's real-time deadline.
  ASSERT_EQ(w.midi->send(id, std::vector<uint8_t>{0xFA}, 0), std::nullopt);
  auto events = w.sequencer->wait_received(port, 2);
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto& e : events) bytes.push_back(e.bytes);
  // The second send may go out before the waking one arrives.
  std::sort(bytes.begin(), bytes.end());
  EXPECT_EQ(bytes, (std::vector<std::vector<uint8_t>>{{0x90, 2, 2}, {0xFA}}));
  EXPECT_TRUE(eventually([&] { return waiting(*w.midi->budget) == 0; }));
}

TEST(MidiSend, ClosingWithSendsWaitingDropsThemSilentlyAndGivesTheBudgetBack) {
  MidiWorld w;
  const auto port = w.add_port(0, "Out", kDeviceOut);
  const auto other = w.add_port(1, "Other", kDeviceOut);
  const uint64_t id = *w.midi->open_output("24:0");
  // An output on a second port, used to tell when the scheduler has passed the closed output's
  // items.
  const uint64_t marker = *w.midi->open_output("24:1");
  ASSERT_EQ(w.midi->send(id, std::vector<uint8_t>{0x90, 1, 1, 0x80, 1, 0}, 1'000'000), std::nullopt);
  // Cost is the number of bytes plus 64 for each message: two messages of 3 bytes come to 6 + 128
  // = 134. The clock is still at 0, so nothing has been given back yet.
  EXPECT_EQ(waiting(*w.midi->budget), 6u + 2 * 64);
  w.midi->close_output(id);
  testing::internal::CaptureStderr();
  w.clock.set(2'000'000);
  // Due after the dropped sends, at 1,500,000 against 1,000,000, and already past on the clock.
  // Its arrival and the empty budget below show that the closed output's sends were dealt with
  // before stderr is read.
  ASSERT_EQ(w.midi->send(marker, std::vector<uint8_t>{0xFA}, 1'500'000), std::nullopt);
  ASSERT_EQ(w.sequencer->wait_received(other, 1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return waiting(*w.midi->budget) == 0; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // With a wait of 0 ms this looks at what has already arrived.
  EXPECT_TRUE(w.sequencer->wait_received(port, 1, std::chrono::milliseconds(0)).empty());
}

TEST(MidiSend, OneBudgetForBothKindsRefusesBothUntilDelivered) {
  MidiWorld w;
  w.add_port(0, "Out", kDeviceOut);
  const uint64_t id = *w.midi->open_output("24:0");
  auto ump = w.midi->registry.open_output("alsa:1:0");
  ASSERT_TRUE(ump) << ump.error();
  // Far enough ahead of the clock at 0 to keep both sends queued, yet only 0.2 s, because the
  // scheduler sleeps in real time until then. A further send cannot wake it early here, since a
  // full budget refuses it.
  const uint64_t due = 200'000;

  const std::vector<uint32_t> words(4096, 0x20903C64);
  ASSERT_EQ(w.midi->send_ump(*ump, words, due), std::nullopt);
  // 4,096 packets at 64 each plus 4 bytes a word: 262,144 + 16,384 = 278,528.
  const size_t ump_cost = 4096 * 64 + 4096 * 4;
  EXPECT_EQ(waiting(*w.midi->budget), ump_cost);
  // One message costs its length plus 64, so this length fills the budget to the last byte. The
  // filler is below 0x80, as a status byte inside would have the message refused.
  std::vector<uint8_t> sysex(shell::midi::kMidiBudgetLimit - ump_cost - 64, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  ASSERT_EQ(w.midi->send(id, sysex, due), std::nullopt);
  EXPECT_EQ(waiting(*w.midi->budget), shell::midi::kMidiBudgetLimit);

  const std::vector<uint8_t> clock_byte = {0xF8};
  const std::vector<uint32_t> one = {0x20903C64};
  // Timed 0 and so due at once, but the cost has to be reserved before queueing and no room is
  // left.
  EXPECT_EQ(w.midi->send(id, clock_byte, 0), "too many MIDI sends are waiting");
  EXPECT_EQ(w.midi->send_ump(*ump, one, 0), "too many MIDI sends are waiting");
  EXPECT_EQ(waiting(*w.midi->budget), shell::midi::kMidiBudgetLimit) << "refusals reserve nothing";

  w.clock.set(due);
  ASSERT_TRUE(eventually([&] { return waiting(*w.midi->budget) == 0; }));
  EXPECT_EQ(w.midi->send(id, clock_byte, 0), std::nullopt);
  EXPECT_EQ(w.midi->send_ump(*ump, one, 0), std::nullopt);
  // The 4,096 packets of the batch plus the one sent after it.
  EXPECT_TRUE(eventually([&] { return w.alsa->sent().size() == 4097; }));
}

}  // namespace
}  // namespace tavrin::test::midistate
