// MIDI 1.0 bytes to UMP and back, as the virtual pair and the peer convert them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "midi_virtual/bytes.h"

namespace tavrin::test::midivirtual {
namespace {

using shell::midi_virtual::BytesOutput;
using shell::midi_virtual::BytesToUmp;
using shell::midi_virtual::kSysexLimit;
using shell::midi_virtual::Packet;

// Writes each packet in brackets as eight-digit hex words, so {0x30160102, 0x03040506} becomes
// "[30160102 03040506]". An empty list gives an empty text, which is how the cases without output
// compare.
std::string hex_of(const std::vector<Packet>& packets) {
  std::string text;
  for (const auto& packet : packets) {
    text += "[";
    for (size_t i = 0; i < packet.size(); ++i) {
      // Room for a space, eight digits and the terminating null, which is exactly ten characters.
      char word[10];
      std::snprintf(word, sizeof word, i == 0 ? "%08X" : " %08X", packet[i]);
      text += word;
    }
    text += "]";
  }
  return text;
}

// One row of the byte-to-packet table. The loop reads after with the index of the callback, so
// both lists must have the same length, with an empty entry where a callback completes nothing.
struct InCase {
  const char* what;
  std::vector<std::vector<uint8_t>> callbacks;
  // Expected packets after each callback.
  std::vector<std::vector<Packet>> after;
};

// State carries from one callback to the next within a case. In the system exclusive split over
// two callbacks, F0 1 2 gives nothing, then 3 F7 completes it as one packet: 0x3003 says whole
// message with three bytes, followed by 01 02 03 and zero padding.
TEST(ConversionBytesToUmp, EveryCaseGivesItsPackets) {
  const std::vector<InCase> cases = {
      {"note on", {{0x90, 0x3C, 0x64}}, {{{0x20903C64}}}},
      {"running status dropped", {{0x90, 0x3C, 0x64, 0x3C, 0x00}}, {{{0x20903C64}}}},
      {"clock inside a note", {{0x90, 0x3C, 0xF8, 0x64}}, {{{0x10F80000}, {0x20903C64}}}},
      {"program change", {{0xC5, 0x10}}, {{{0x20C51000}}}},
      {"song position", {{0xF2, 0x01, 0x02}}, {{{0x10F20102}}}},
      {"tune request at once", {{0xF6}}, {{{0x10F60000}}}},
      {"nine-byte sysex", {{0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7}}, {{{0x30160102, 0x03040506}, {0x30310700, 0x00000000}}}},
      {"sysex over two callbacks", {{0xF0, 1, 2}, {3, 0xF7}}, {{}, {{0x30030102, 0x03000000}}}},
      {"status inside sysex starts anew", {{0xF0, 1, 2, 0x80, 0x3C, 0x40, 0xF7}}, {{{0x20803C40}}}},
      {"F7 ends an unfinished note", {{0x90, 0x3C, 0xF7, 0x64}}, {{}}},
      {"empty sysex", {{0xF0, 0xF7}}, {{{0x30000000, 0x00000000}}}},
      {"real time inside sysex", {{0xF0, 1, 0xFE, 2, 0xF7}}, {{{0x10FE0000}, {0x30020102, 0x00000000}}}},
      {"undefined status drops its data", {{0xF4, 0x10, 0xF9, 0x11, 0xFD}}, {{}}},
      {"stray data", {{0x10, 0x20}}, {{}}},
      {"note split over callbacks", {{0x90}, {0x3C}, {0x64}}, {{}, {}, {{0x20903C64}}}},
      {"two-byte common messages", {{0xF1, 0x11, 0xF3, 0x05, 0xD0, 0x7F}},
       {{{0x10F11100}, {0x10F30500}, {0x20D07F00}}}},
  };
  for (const auto& c : cases) {
    // A new converter for each case keeps an unfinished message from leaking into the next one.
    BytesToUmp converter;
    for (size_t i = 0; i < c.callbacks.size(); ++i) {
      EXPECT_EQ(hex_of(converter.convert(c.callbacks[i])), hex_of(c.after[i])) << c.what << ", callback " << i;
    }
  }
}

// Feeds single bytes: push answers nothing until a byte completes a message, then answers the
// whole message as bytes, with F0 and F7 included for system exclusive.
TEST(ConversionBytesToUmp, PushAnswersWholeMessages) {
  BytesToUmp converter;
  EXPECT_FALSE(converter.push(0xF0));
  EXPECT_FALSE(converter.push(0x01));
  // A real-time byte comes out at once and alone. It neither ends nor joins the message being
  // collected, as the next answer shows.
  EXPECT_EQ(converter.push(0xF8), (std::vector<uint8_t>{0xF8}));
  EXPECT_EQ(converter.push(0xF7), (std::vector<uint8_t>{0xF0, 0x01, 0xF7}));
  EXPECT_FALSE(converter.push(0xB0));
  EXPECT_FALSE(converter.push(0x07));
  EXPECT_EQ(converter.push(0x7F), (std::vector<uint8_t>{0xB0, 0x07, 0x7F}));
}

// These two functions keep no state. The system exclusive one takes the payload without F0 and F7,
// since the packet status already marks start and end.
TEST(ConversionMessages, MessageAndSysexToUmp) {
  EXPECT_TRUE(shell::midi_virtual::message_to_ump({}).empty());
  EXPECT_EQ(hex_of(shell::midi_virtual::message_to_ump(std::vector<uint8_t>{0xF8})), "[10F80000]");
  // Eight payload bytes: a start with six, an end with two; thirteen: start, continue, end.
  std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // The top half of the first word holds type 3, group 0, the status and the byte count: 3016 is a
  // start with six bytes and 3032 an end with two.
  EXPECT_EQ(hex_of(shell::midi_virtual::sysex_to_ump(eight)), "[30160102 03040506][30320708 00000000]");
  std::vector<uint8_t> thirteen(13, 0x55);
  // Thirteen bytes split as 6 + 6 + 1, giving 3016 for start, 3026 for continue and 3031 for end.
  EXPECT_EQ(hex_of(shell::midi_virtual::sysex_to_ump(thirteen)),
            "[30165555 55555555][30265555 55555555][30315500 00000000]");
  // An empty payload still makes one packet, a whole message with count zero, so an empty system
  // exclusive message is not lost on the way.
  EXPECT_EQ(hex_of(shell::midi_virtual::sysex_to_ump({})), "[30000000 00000000]");
}

// One row of the packet-to-byte table. The sent list is the total after all packets of the case,
// not one entry per packet, because several packets may build one message and some send nothing.
struct OutCase {
  const char* what;
  std::vector<Packet> packets;
  std::vector<std::vector<uint8_t>> sent;
};

// Covers what goes out for each packet type and, just as much, what is dropped in silence.
// Dropping is not a failure: packets that send nothing still answer ok, unlike the MIDI 2.0 voice
// messages that are refused with a text.
TEST(ConversionBytesOutput, EveryCaseSendsItsBytes) {
  const std::vector<OutCase> cases = {
      {"note on", {{0x20903C64}}, {{0x90, 0x3C, 0x64}}},
      {"type 1 with a channel status, group F", {{0x1F903C64}}, {{0x90, 0x3C, 0x64}}},
      {"data masked to seven bits", {{0x20B0FFFF}}, {{0xB0, 0x7F, 0x7F}}},
      {"program change two bytes", {{0x20C51000}}, {{0xC5, 0x10}}},
      {"song select", {{0x10F30500}}, {{0xF3, 0x05}}},
      {"song position", {{0x10F20102}}, {{0xF2, 0x01, 0x02}}},
      {"clock", {{0x10F81234}}, {{0xF8}}},
      {"status below 0x80, F0, F4, F5, F7, F9, FD send nothing",
       {{0x20400000}, {0x10F00000}, {0x10F40000}, {0x10F50000}, {0x10F70000}, {0x10F90000}, {0x10FD0000}}, {}},
      {"no words", {{}}, {}},
      {"start then end", {{0x30160102, 0x03040506}, {0x30310700, 0x00000000}},
       {{0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7}}},
      {"whole in one", {{0x30020102, 0x00000000}}, {{0xF0, 1, 2, 0xF7}}},
      {"continue without start", {{0x30220102, 0x00000000}}, {}},
      {"end without start", {{0x30320102, 0x00000000}}, {}},
      // Status sits in bits 23-20: a first byte 31 is group 1, and the group is not looked at.
      {"31 06 is a whole message of group 1", {{0x31060102, 0x03040506}}, {{0xF0, 1, 2, 3, 4, 5, 6, 0xF7}}},
      {"type 3 in three words", {{0x30020102, 0x00000000, 0x00000000}}, {}},
      {"type 3 in one word", {{0x30020102}}, {}},
      {"count above six uses six, payload masked", {{0x300FFF01, 0x02030405}}, {{0xF0, 0x7F, 1, 2, 3, 4, 5, 0xF7}}},
      {"new start discards the unfinished", {{0x30120102, 0}, {0x30110900, 0}, {0x30310A00, 0}},
       {{0xF0, 0x09, 0x0A, 0xF7}}},
      {"a channel message inside sysex leaves it", {{0x30110100, 0}, {0x20903C64}, {0x30310200, 0}},
       {{0x90, 0x3C, 0x64}, {0xF0, 1, 2, 0xF7}}},
      {"status above 3 keeps collecting", {{0x30110100, 0}, {0x30510200, 0}, {0x30310300, 0}}, {{0xF0, 1, 2, 3, 0xF7}}},
  };
  for (const auto& c : cases) {
    // The output owns the connection, so the test keeps its own share of the recording to read
    // what was sent.
    auto recording = std::make_shared<Recording>();
    BytesOutput output(std::make_unique<RecordingConnection>(recording));
    for (const auto& packet : c.packets) EXPECT_TRUE(output.send(packet).ok()) << c.what;
    EXPECT_EQ(recording->sent, c.sent) << c.what;
  }
}

// One row for a single MIDI 2.0 packet. It may become several MIDI 1.0 messages, as with a bank
// change or a registered controller, and a refused packet must send none.
struct Midi2Case {
  const char* what;
  Packet packet;
  std::vector<std::vector<uint8_t>> sent;
  const char* error;  // null when the send succeeds
};

// Values keep their top bits. Velocity 0x8000 shifted down by 9 gives 0x40, but 0x01FF gives 0 and
// is raised to 1, because a MIDI 1.0 note on with velocity 0 means note off. Pitch bend keeps 14
// bits: 0x80040000 shifted down by 18 is 0x2001, sent low seven bits first as 01 40.
TEST(ConversionBytesOutput, MidiTwoChannelVoiceBecomesItsMidiOneMessages) {
  // Order within a row matters to a receiver: bank select goes before the program change that uses
  // it, and the controller number (101 and 100, or 99 and 98) before its data in 6 and 38. For
  // 0x81000000 the 14-bit value is 0x2040, so both data bytes are 0x40.
  const std::vector<Midi2Case> cases = {
      {"note on, full velocity", {0x40913C00, 0xFFFF0000}, {{0x91, 0x3C, 0x7F}}, nullptr},
      {"note on, velocity halfway", {0x40903C00, 0x80000000}, {{0x90, 0x3C, 0x40}}, nullptr},
      {"note on, velocity 0 sounds", {0x40903C00, 0x00000000}, {{0x90, 0x3C, 0x01}}, nullptr},
      {"note on, velocity below one step", {0x40903C00, 0x01FF0000}, {{0x90, 0x3C, 0x01}}, nullptr},
      {"note on, attribute dropped", {0x40903C03, 0x02001234}, {{0x90, 0x3C, 0x01}}, nullptr},
      {"note off keeps velocity 0", {0x408F4000, 0x00000000}, {{0x8F, 0x40, 0x00}}, nullptr},
      {"note off with velocity", {0x40804000, 0x7FFF0000}, {{0x80, 0x40, 0x3F}}, nullptr},
      {"poly pressure", {0x40A23C00, 0xFFFFFFFF}, {{0xA2, 0x3C, 0x7F}}, nullptr},
      {"control change", {0x40B00700, 0x40000000}, {{0xB0, 0x07, 0x20}}, nullptr},
      {"program change without bank", {0x40C50000, 0x10000000}, {{0xC5, 0x10}}, nullptr},
      {"program change with bank", {0x40C50001, 0x10000305}, {{0xB5, 0x00, 0x03}, {0xB5, 0x20, 0x05}, {0xC5, 0x10}},
       nullptr},
      {"bank ignored without its flag", {0x40C50000, 0x7F007F7F}, {{0xC5, 0x7F}}, nullptr},
      {"channel pressure", {0x40D30000, 0xC0000000}, {{0xD3, 0x60}}, nullptr},
      {"pitch bend centre", {0x40E00000, 0x80000000}, {{0xE0, 0x00, 0x40}}, nullptr},
      {"pitch bend top", {0x40E00000, 0xFFFFFFFF}, {{0xE0, 0x7F, 0x7F}}, nullptr},
      {"pitch bend one step up", {0x40E00000, 0x80040000}, {{0xE0, 0x01, 0x40}}, nullptr},
      {"registered controller as RPN",
       {0x40210005, 0x81000000},
       {{0xB1, 101, 0x00}, {0xB1, 100, 0x05}, {0xB1, 6, 0x40}, {0xB1, 38, 0x40}},
       nullptr},
      {"assignable controller as NRPN",
       {0x40321203, 0xFFFFFFFF},
       {{0xB2, 99, 0x12}, {0xB2, 98, 0x03}, {0xB2, 6, 0x7F}, {0xB2, 38, 0x7F}},
       nullptr},
      {"group is not looked at", {0x4F903C00, 0xFFFF0000}, {{0x90, 0x3C, 0x7F}}, nullptr},
      {"registered per-note controller", {0x40003C01, 0x12345678}, {}, "MIDI 1.0 has no per-note controller"},
      {"assignable per-note controller", {0x40103C01, 0x12345678}, {}, "MIDI 1.0 has no per-note controller"},
      {"relative registered controller", {0x40400001, 0x00000001}, {}, "MIDI 1.0 has no relative controller"},
      {"relative assignable controller", {0x40500001, 0x00000001}, {}, "MIDI 1.0 has no relative controller"},
      {"per-note pitch bend", {0x40603C00, 0x80000000}, {}, "MIDI 1.0 has no per-note pitch bend"},
      {"per-note management", {0x40F03C03, 0x00000000}, {}, "MIDI 1.0 has no per-note management"},
      {"undefined status", {0x40703C00, 0x00000000}, {}, "MIDI 2.0 channel voice status 7 is not defined"},
      {"four words", {0x40903C00, 0xFFFF0000, 0, 0}, {}, "a MIDI 2.0 channel voice message is two words"},
      {"one word", {0x40903C00}, {}, "a MIDI 2.0 channel voice message is two words"},
  };
  for (const auto& c : cases) {
    auto recording = std::make_shared<Recording>();
    BytesOutput output(std::make_unique<RecordingConnection>(recording));
    auto sent = output.send(c.packet);
    // The null error text doubles as the expectation of success, so each row states its outcome
    // only once.
    EXPECT_EQ(sent.ok(), c.error == nullptr) << c.what;
    // The error text is read only if the send really failed; an unexpected success is already
    // reported by the check above.
    if (c.error != nullptr && !sent.ok()) {
      EXPECT_EQ(sent.error(), c.error) << c.what;
    }
    EXPECT_EQ(recording->sent, c.sent) << c.what;
  }
  // A refused message leaves a system exclusive message in progress alone.
  auto recording = std::make_shared<Recording>();
  BytesOutput output(std::make_unique<RecordingConnection>(recording));
  // A start packet with one payload byte leaves a message open in the output.
  ASSERT_TRUE(output.send(std::vector<uint32_t>{0x30110100, 0}).ok());
  EXPECT_FALSE(output.send(std::vector<uint32_t>{0x40603C00, 0x80000000}).ok());
  ASSERT_TRUE(output.send(std::vector<uint32_t>{0x30310200, 0}).ok());
  // Both payload bytes arrive in one message, so the refusal between them did not touch what had
  // been collected. A MIDI 1.0 channel message in the same place behaves alike but is sent, as the
  // table above has it.
  EXPECT_EQ(recording->sent, (std::vector<std::vector<uint8_t>>{{0xF0, 1, 2, 0xF7}}));
}

// The connection's error text must come through the output unchanged, both for a plain message and
// for a collected system exclusive one.
TEST(ConversionBytesOutput, AFailedSendAnswersTheLibraryText) {
  auto recording = std::make_shared<Recording>();
  // While this is set, each send through the connection fails and records nothing.
  recording->fail = "could not send MIDI message";
  BytesOutput output(std::make_unique<RecordingConnection>(recording));
  auto sent = output.send(std::vector<uint32_t>{0x20903C64});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "could not send MIDI message");
  // A failed sysex is gone all the same.
  EXPECT_FALSE(output.send(std::vector<uint32_t>{0x30010100, 0}).ok());
  // The packet was a whole message with one byte, so it was tried at once. Its bytes are not kept
  // for another attempt, which leaves the output ready for a new start.
  EXPECT_FALSE(output.sysex());
}

// A payload of `size` bytes as 6-byte packets.
std::vector<Packet> sysex_packets(size_t size) {
  // The value is arbitrary but below 0x80, so masking to seven bits leaves it as it is.
  std::vector<uint8_t> payload(size, 0x11);
  return shell::midi_virtual::sysex_to_ump(payload);
}

// The limit counts F0 and the payload but not F7, which is why the largest payload is one less
// than kSysexLimit. Both directions are tried with exactly that size and with one byte more.
TEST(ConversionLimit, SixtyFiveThousandFiveHundredThirtyFivePayloadBytesPassBothWays) {
  const size_t most = kSysexLimit - 1;
  // Bytes to UMP: F0 and the largest payload arrive whole; one byte more discards the message.
  for (size_t payload : {most, most + 1}) {
    // Two extra bytes make room for F0 in front and F7 at the end.
    std::vector<uint8_t> bytes(payload + 2, 0x11);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    BytesToUmp converter;
    auto packets = converter.convert(bytes);
    size_t carried = 0;
    // Bits 19 to 16 of the first word hold the packet's byte count, so 0x30160102 adds 6. The sum
    // shows that no payload byte was lost or padded in.
    for (const auto& packet : packets) carried += (packet[0] >> 16) & 0xF;
    if (payload == most) {
      // Rounds up to whole six-byte packets: 13 bytes would need (13 + 5) / 6 = 3.
      EXPECT_EQ(packets.size(), (most + 5) / 6);
      EXPECT_EQ(carried, most);
    } else {
      // A message that is too long is dropped whole; no shortened form and no leading packets come
      // out.
      EXPECT_TRUE(packets.empty());
    }
    // The converter is ready for the next message either way.
    EXPECT_EQ(hex_of(converter.convert(std::vector<uint8_t>{0x90, 0x3C, 0x64})), "[20903C64]");
  }
  // UMP to bytes: the same limit, counted with F0.
  for (size_t payload : {most, most + 1}) {
    auto recording = std::make_shared<Recording>();
    BytesOutput output(std::make_unique<RecordingConnection>(recording));
    for (const auto& packet : sysex_packets(payload)) {
      // Growing past the limit is not reported as an error. Each packet is still accepted, and
      // only the missing message shows the discard.
      EXPECT_TRUE(output.send(packet).ok());
      if (output.sysex()) {
        // Checked after each packet, so the buffer may not pass the limit even for a moment while
        // the longer message comes in.
        EXPECT_LE(output.sysex()->size(), kSysexLimit);
      }
    }
    if (payload == most) {
      // Has to stop the test on failure, because the lines below index the first message.
      ASSERT_EQ(recording->sent.size(), 1u);
      // F0, the payload and F7 make kSysexLimit - 1 + 2 bytes, one above the limit because F7 is
      // not counted.
      EXPECT_EQ(recording->sent[0].size(), kSysexLimit + 1);
      EXPECT_EQ(recording->sent[0].front(), 0xF0);
      EXPECT_EQ(recording->sent[0].back(), 0xF7);
    } else {
      EXPECT_TRUE(recording->sent.empty());
    }
    // Nothing may stay collected after the end packet, whether the message was sent or discarded.
    EXPECT_FALSE(output.sysex());
  }
}

}  // namespace
}  // namespace tavrin::test::midivirtual
