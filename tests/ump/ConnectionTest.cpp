/*
 * Tests the UMP connections of AlsaUmpSource against a simulated sequencer: address parsing,
 * packet sizes, sending, receiving, failed opens and virtual ports. `world.sequencer` holds the
 * clients and ports that the code under test creates, while `world.control` scripts library calls
 * to fail, counts them and delivers events. Incoming packets reach a Packets object from a
 * listener thread, so the tests wait for a count before reading it. Where a test uses a world, it
 * is declared first and so outlives the source and its connections.
 */
#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "UmpWorld.h"

namespace tavrin::test::ump {
namespace {

using midiseq::Address;
using shell::midi::AlsaUmpSource;
using shell::midi::Midi2Status;
namespace alsa = shell::midi::alsa_ump_source;
namespace umpns = shell::midi::ump;

// Each half may carry one sign, so -1 parses but +-1 does not; text around the numbers, a second
// colon and a missing half are refused. 2147483648 is one more than a 32-bit int holds.
TEST(UmpAddress, ParsesClientAndPort) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> parsed;
  };
  const Case cases[] = {
      {"24:0", std::pair{24, 0}}, {"+24:0", std::pair{24, 0}}, {"-1:+3", std::pair{-1, 3}},
      {"24", std::nullopt},       {":0", std::nullopt},         {"24:", std::nullopt},
      {"24:0:1", std::nullopt},   {"a:0", std::nullopt},        {"2147483648:0", std::nullopt},
      {" 24:0", std::nullopt},    {"+-1:0", std::nullopt},      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = alsa::parse_address(c.text);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), std::string(c.text) + " is not an ALSA sequencer address");
    }
  }
}

TEST(UmpPacket, SizesFollowTheMessageType) {
  const size_t sizes[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  // The top four bits choose the size: 0x40903C00 is type 4, so two words. The low 28 bits are all
  // ones here to show that they play no part.
  for (uint32_t type = 0; type < 16; ++type) EXPECT_EQ(umpns::packet_words(type << 28 | 0x0FFFFFFF), sizes[type]);
}

// A device client with one UMP port that reads and writes.
struct DeviceWorld : UmpWorld {
  Address device{24, 0};
  DeviceWorld() {
    sequencer->add_client("Synth", 2, 24);
    sequencer->add_port(24, 0, "Synth", 0, 0x63);
  }
};

TEST(UmpSend, RefusesWordCountsThatAreNotOnePacket) {
  DeviceWorld world;
  AlsaUmpSource source;
  auto output = source.open_output("24:0");
  ASSERT_TRUE(output) << output.error();
  auto none = (*output)->send({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "0 words are not one UMP packet");
  // The first word's type, 2, calls for one word, so a span of two is refused.
  const uint32_t two[] = {0x20903C40, 0};
  auto wrong = (*output)->send(two);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "2 words are not one UMP packet");
  EXPECT_EQ(world.control.sent, 0u);
}

TEST(UmpSend, SendsOnePacketAsOneDirectEventToTheSubscribers) {
  DeviceWorld world;
  AlsaUmpSource source;
  auto output = source.open_output("24:0");
  ASSERT_TRUE(output) << output.error();
  auto ours = world.sequencer->clients().back();
  ASSERT_EQ(ours.name, "Tavrin");
  EXPECT_EQ(ours.midi_version, 2);
  auto own_port = world.sequencer->port_info(Address{ours.number, 0});
  ASSERT_TRUE(own_port);
  EXPECT_EQ(own_port->port_name, "Tavrin");
  // Read capability is what lets the device receive from this port: a sender is readable to
  // others.
  EXPECT_EQ(own_port->caps, 0x21u);
  EXPECT_EQ(own_port->type, 0x100002u);

  const uint32_t packet[] = {0x50010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
  ASSERT_TRUE((*output)->send(packet));
  // Sixteen header bytes, then the packet's words, each with its low byte first: 0x50010203
  // becomes 03 02 01 50.
  const std::array<uint8_t, 32> expected{
      0, 0x20, 0, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 254, 253,
      0x03, 0x02, 0x01, 0x50, 0x07, 0x06, 0x05, 0x04, 0x0B, 0x0A, 0x09, 0x08, 0x0F, 0x0E, 0x0D, 0x0C};
  EXPECT_EQ(world.control.sent, 1u);
  EXPECT_EQ(world.control.last_sent, expected);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(world.control.faults.empty()) << world.control.faults.front();
  // The device got the event through the subscription made by open_output; the test itself
  // subscribed nothing.
  auto received = world.sequencer->wait_received(world.device, 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, std::vector<uint8_t>(expected.begin(), expected.end()));

  // A one-word packet leaves the other three words zero.
  const uint32_t one[] = {0x10F80000};
  ASSERT_TRUE((*output)->send(one));
  EXPECT_TRUE(world.control.faults.empty());

  world.control.fail("snd_seq_ump_event_output_direct", 32);
  auto refused = (*output)->send(packet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sending a UMP packet failed (error 32)");
  world.control.heal("snd_seq_ump_event_output_direct");
  EXPECT_TRUE((*output)->send(packet)) << "a failed send leaves the sender usable";
  // Empties the pointer held in the result, which closes the sequencer client before the next
  // check.
  output->reset();
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 0u);
}

TEST(UmpSend, AllocatesNothing) {
  UmpWorld world;
  AlsaUmpSource source;
  auto output = source.create_virtual_source("Tavrin UMP");
  ASSERT_TRUE(output) << output.error();
  const uint32_t packet[] = {0x40903C00, 0xFFFF0000};
  ASSERT_TRUE((*output)->send(packet));  // the fake's own bookkeeping warms up
  // Counting starts after the first send, so 0 must hold for the next hundred.
  testing::AllocationScope scope;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*output)->send(packet));
  EXPECT_EQ(scope.counts().allocations, 0u);
}

TEST(UmpInput, DeliversWholePacketsAndSkipsOtherEvents) {
  DeviceWorld world;
  AlsaUmpSource source;
  // Declared before the input so that the listener's target is still there when the input goes.
  Packets got;
  auto input = source.open_input("24:0", got.sink());
  ASSERT_TRUE(input) << input.error();
  ASSERT_EQ(world.sequencer->subscribers_of(world.device).size(), 1u);
  EXPECT_EQ(listener_threads(), 1u);

  // The unflagged event sits between two good ones: once the second packet has arrived, the
  // listener has already passed over it, so no wait for its absence is needed. Type 4 takes two
  // words, so 0xAAAAAAAA and 0xBBBBBBBB must not appear.
  world.control.deliver(world.device, ump_event({0xF0000101, 1, 2, 3}));
  world.control.deliver(world.device, ump_event({0x20903C40}, 0));  // no UMP flag
  world.control.deliver(world.device, ump_event({0x40903C00, 0xFFFF0000, 0xAAAAAAAA, 0xBBBBBBBB}));
  ASSERT_TRUE(got.wait_for(2));
  {
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.packets, (std::vector<std::vector<uint32_t>>{{0xF0000101, 1, 2, 3}, {0x40903C00, 0xFFFF0000}}));
    EXPECT_EQ(got.timed, (std::vector<bool>{false, false}));
  }
  EXPECT_TRUE(world.control.faults.empty());
  EXPECT_FALSE(got.destroyed());
  input->reset();
  EXPECT_TRUE(got.destroyed()) << "the sink is dropped before the Input's destruction returns";
  // The destruction has to see the thread end, not just ask it to stop, since this is checked at
  // once.
  EXPECT_EQ(listener_threads(), 0u);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 0u);
  EXPECT_TRUE(world.sequencer->subscribers_of(world.device).empty());
}

TEST(UmpInput, SamePortTwiceMakesTwoClients) {
  DeviceWorld world;
  AlsaUmpSource source;
  Packets first, second;
  auto a = source.open_input("24:0", first.sink());
  auto b = source.open_input("24:0", second.sink());
  ASSERT_TRUE(a && b);
  auto subscribers = world.sequencer->subscribers_of(world.device);
  ASSERT_EQ(subscribers.size(), 2u);
  // Two ports on one client would pass the count above but fail here.
  EXPECT_NE(subscribers[0].client, subscribers[1].client);
  for (const Address& port : subscribers) {
    auto info = world.sequencer->port_info(port);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->client_name, "Tavrin");
    EXPECT_EQ(info->port_name, "Tavrin");
    // 0x42 is the receiving counterpart of the sender's 0x21: writable and open to write
    // subscriptions.
    EXPECT_EQ(info->caps, 0x42u);
  }
  world.control.deliver(world.device, ump_event({0x20903C40}));
  EXPECT_TRUE(first.wait_for(1));
  EXPECT_TRUE(second.wait_for(1));
}

TEST(UmpInput, ErrorsOfTheInputCallDoNotEndTheListener) {
  DeviceWorld world;
  AlsaUmpSource source;
  Packets got;
  auto input = source.open_input("24:0", got.sink());
  ASSERT_TRUE(input);
  world.control.fail("snd_seq_ump_event_input", 5);
  // Let the listener meet the error at least once before healing.
  const int before = world.control.called("snd_seq_ump_event_input");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The single listener calls in sequence, so a count of before + 2 means that call before + 1 has
  // already returned to it.
  while (world.control.called("snd_seq_ump_event_input") < before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(world.control.called("snd_seq_ump_event_input"), before + 2);
  world.control.heal("snd_seq_ump_event_input");
  // A listener that had quit on the error would never pass this packet on.
  world.control.deliver(world.device, ump_event({0x20903C40}));
  EXPECT_TRUE(got.wait_for(1));
}

// Every way an open can fail, each leaving nothing behind.
TEST(UmpOpen, FailedOpensLeaveNothingBehind) {
  enum Kind { In, Out, VirtualSource, VirtualDestination };
  struct Case {
    const char* what;
    Kind kind;
    const char* function;  // scripted to fail with error 5, or none
    // -1 in the rows that are not about port numbers; 256 and 300 do not fit the sequencer's
    // one-byte port number.
    int forced_port;
    const char* address;
    const char* message;
  };
  // The row "no such port" scripts nothing: client 24 has only port 0 here, and the simulated
  // sequencer answers error 2 itself.
  const Case cases[] = {
      {"bad address", In, nullptr, -1, "x", "x is not an ALSA sequencer address"},
      {"bad address out", Out, nullptr, -1, "", " is not an ALSA sequencer address"},
      {"open", In, "snd_seq_open", -1, "24:0", "opening the ALSA sequencer failed (error 5)"},
      {"name", Out, "snd_seq_set_client_name", -1, "24:0", "naming the sequencer client failed (error 5)"},
      {"ump", VirtualSource, "snd_seq_set_client_midi_version", -1, "", "making the sequencer client UMP failed (error 5)"},
      {"port", In, "snd_seq_create_simple_port", -1, "24:0", "creating a sequencer port failed (error 5)"},
      {"port out", VirtualDestination, "snd_seq_create_simple_port", -1, "", "creating a sequencer port failed (error 5)"},
      {"subscribe in", In, "snd_seq_connect_from", -1, "24:0", "connecting the sequencer input failed (error 5)"},
      {"no such port", In, nullptr, -1, "24:7", "connecting the sequencer input failed (error 2)"},
      {"subscribe out", Out, "snd_seq_connect_to", -1, "24:0", "connecting the sequencer output failed (error 5)"},
      {"nonblock", In, "snd_seq_nonblock", -1, "24:0", "making the sequencer input non-blocking failed (error 5)"},
      {"nonblock virtual", VirtualDestination, "snd_seq_nonblock", -1, "",
       "making the sequencer input non-blocking failed (error 5)"},
      {"port 256", Out, nullptr, 256, "24:0", "out of range integral type conversion attempted"},
      {"port 300", VirtualSource, nullptr, 300, "", "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceWorld world;
    AlsaUmpSource source;
    // Runs the probe while the library still works. The source keeps the answer, so the failure
    // scripted below hits the open under test; a failed probe would instead end in "the ALSA
    // sequencer carries no UMP".
    ASSERT_EQ(source.midi2(), Midi2Status::Ready);
    const auto before = world.sequencer->clients().size();
    if (c.function != nullptr) world.control.fail(c.function, 5);
    world.control.forced_port = c.forced_port;
    Packets got;
    std::string error;
    switch (c.kind) {
      case In: {
        auto opened = source.open_input(c.address, got.sink());
        ASSERT_FALSE(opened);
        error = opened.error();
        break;
      }
      case Out: {
        auto opened = source.open_output(c.address);
        ASSERT_FALSE(opened);
        error = opened.error();
        break;
      }
      case VirtualSource: {
        auto opened = source.create_virtual_source("Tavrin MIDI 2.0");
        ASSERT_FALSE(opened);
        error = opened.error();
        break;
      }
      case VirtualDestination: {
        auto opened = source.create_virtual_destination("Tavrin MIDI 2.0", got.sink());
        ASSERT_FALSE(opened);
        error = opened.error();
        break;
      }
    }
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(world.sequencer->clients().size(), before);
    EXPECT_TRUE(world.sequencer->subscribers_of(world.device).empty());
    EXPECT_EQ(listener_threads(), 0u);
    // The other two kinds never took a sink from `got`.
    if (c.kind == In || c.kind == VirtualDestination) {
      EXPECT_TRUE(got.destroyed()) << "the sink is dropped";
    }
  }
}

TEST(UmpOpen, ANameWithANulByteIsRefused) {
  UmpWorld world;
  AlsaUmpSource source;
  // The length is passed because a view made from the bare literal would end at the NUL, after
  // three characters.
  auto opened = source.create_virtual_source(std::string_view("Tav\0rin", 7));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "nul byte found in provided data at position: 3");
  EXPECT_TRUE(world.sequencer->clients().empty());
}

TEST(UmpVirtual, PortsOthersSubscribeTo) {
  UmpWorld world;
  world.sequencer->add_client("Monitor", 2, 30);
  const Address monitor = world.sequencer->add_port(30, 0, "In", 0, 0x63);
  AlsaUmpSource source;
  Packets got;
  auto destination = source.create_virtual_destination("Tavrin MIDI 2.0", got.sink());
  ASSERT_TRUE(destination) << destination.error();
  auto sender = source.create_virtual_source("Tavrin MIDI 2.0");
  ASSERT_TRUE(sender) << sender.error();
  EXPECT_EQ(world.sequencer->clients_named("Tavrin MIDI 2.0"), 2u);

  std::optional<midiseq::PortInfo> ours_in, ours_out;
  // Both clients and their ports carry the same name, so the capabilities tell them apart: 0x42 is
  // the destination, the other is the sender, whose 0x21 is checked after the loop.
  for (const auto& port : world.sequencer->enumerate()) {
    if (port.client_name != "Tavrin MIDI 2.0") continue;
    EXPECT_EQ(port.port_name, "Tavrin MIDI 2.0");
    (port.caps == 0x42 ? ours_in : ours_out) = port;
  }
  ASSERT_TRUE(ours_in && ours_out);
  EXPECT_EQ(ours_out->caps, 0x21u);

  // Nobody subscribed yet: the packet goes nowhere, without error.
  const uint32_t note[] = {0x40903C00, 0x80000000};
  ASSERT_TRUE((*sender)->send(note));
  ASSERT_TRUE(world.sequencer->subscribe(ours_out->address, monitor));
  ASSERT_TRUE((*sender)->send(note));
  // One event, not two: the packet sent before the subscription was not held back for later.
  auto received = world.sequencer->wait_received(monitor, 1);
  ASSERT_EQ(received.size(), 1u);

  ASSERT_TRUE(world.sequencer->subscribe(monitor, ours_in->address));
  world.control.deliver(monitor, ump_event({0x40903C00, 0x80000000}));
  ASSERT_TRUE(got.wait_for(1));
  // Declared last, so the mutex is released before `destination` and then `got` are destroyed.
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.packets[0], (std::vector<uint32_t>{0x40903C00, 0x80000000}));
}

}  // namespace
}  // namespace tavrin::test::ump
