// The shell's virtual ports on the fake sequencer: switching, listing, subscriptions, forwarding, hiding.
#include <gtest/gtest.h>

#include <sstream>

#include "VirtualWorld.h"
#include "midi/classic_source.h"

namespace tavrin::test::midivirtual {
namespace {

using shell::midi_virtual::VirtualStatus;
namespace mv = shell::midi_virtual;

// Counts lines that begin with the prefix, so the same text further along a line does not count.
// Other output on the error stream may surround the expected line.
size_t lines_starting(const std::string& text, std::string_view prefix) {
  std::istringstream lines(text);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.starts_with(prefix) ? 1 : 0;
  return count;
}

// Switching on is idempotent: the second call gives an equal status and opens no further clients.
TEST(VirtualPortsSet, OnTwiceMakesOnePairOfEach) {
  VirtualWorld world;
  auto first = world.ports->set(true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(mv::to_json(*first).dump(), R"({"on":true,"midi2":true,"reason":null})");
  auto second = world.ports->set(true);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // Each pair is an input client and an output client.
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 2u);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin MIDI 2.0"), 2u);
}

// Switching off is a success whether or not anything was open, and both cases give the same
// answer.
TEST(VirtualPortsSet, OffClosesEverythingAndOffWhileOffAnswersOff) {
  VirtualWorld world;
  EXPECT_EQ(mv::to_json(*world.ports->set(false)).dump(), R"({"on":false,"midi2":false,"reason":null})");
  ASSERT_TRUE(world.ports->set(true).ok());
  EXPECT_EQ(mv::to_json(*world.ports->set(false)).dump(), R"({"on":false,"midi2":false,"reason":null})");
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 0u);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin MIDI 2.0"), 0u);
}

// The MIDI 2.0 pair is optional: its failure is one line on the error stream and a false midi2,
// while the switch-on itself succeeds with no reason given.
TEST(VirtualPortsSet, AFailingMidi2PairLeavesMidi1OnWithOneLine) {
  VirtualWorld world;
  world.control.fail("snd_seq_create_simple_port", 12);
  testing::internal::CaptureStderr();
  auto status = world.ports->set(true);
  const std::string err = testing::internal::GetCapturedStderr();
  // Healed before the checks, so that the next switch-on would open the pair if it tried. That it
  // still answers false shows the pair is not retried while the ports are on.
  world.control.heal("snd_seq_create_simple_port");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(mv::to_json(*status).dump(), R"({"on":true,"midi2":false,"reason":null})");
  EXPECT_EQ(lines_starting(err, mv::kMidi2Failed), 1u) << err;
  // The failed pair must not leave a client behind.
  EXPECT_EQ(world.sequencer->clients_named("Tavrin MIDI 2.0"), 0u);
  // Not retried while on; retried after off and on.
  EXPECT_FALSE(world.ports->set(true)->midi2);
  ASSERT_TRUE(world.ports->set(false).ok());
  EXPECT_TRUE(world.ports->set(true)->midi2);
}

// The MIDI 1.0 pair is required, in contrast to the MIDI 2.0 one: when it fails, the whole call
// fails with the library's text and nothing counts as on.
TEST(VirtualPortsSet, AFailingMidi1PairIsTheErrorAndLeavesThePortsOff) {
  VirtualWorld world;
  world.sequencer->set_client_creation_fails(true);
  auto status = world.ports->set(true);
  world.sequencer->set_client_creation_fails(false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "MIDI support could not be initialized");
  EXPECT_FALSE(world.ports->status().on);
}

// Both open functions answer an error, so if the ports tried to open a pair here, set would fail
// with "opened" instead of giving a status.
class UnsupportedSystem final : public mv::VirtualSystem {
 public:
  bool supported() override { return false; }
  mv::Result<mv::Pair> open_midi1(mv::UmpSink) override { return mv::Error{"opened"}; }
  mv::Result<mv::Pair> open_midi2(mv::UmpSink) override { return mv::Error{"opened"}; }
  mv::Result<std::unique_ptr<mv::Peer>> peer(bool) override { return mv::Error{"peer"}; }
};

// Being unsupported is an ordinary status with a reason, not an error, so callers have to read the
// reason as well as the result.
TEST(VirtualPortsSet, AnUnsupportedSystemAnswersItsReasonAndOpensNothing) {
  mv::VirtualPorts ports(std::make_unique<UnsupportedSystem>());
  auto status = ports.set(true);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(mv::to_json(*status).dump(), R"({"on":false,"midi2":false,"reason":"unsupported"})");
}

// The command runs its refresh callback after a failed switch-on as well as after a good one, one
// call each, which makes two.
TEST(VirtualPortsSet, TheCommandRefreshesWhateverTheOutcome) {
  VirtualWorld world;
  int refreshed = 0;
  world.sequencer->set_client_creation_fails(true);
  EXPECT_FALSE(mv::midi_virtual_ports_set(*world.ports, true, [&] { ++refreshed; }).ok());
  world.sequencer->set_client_creation_fails(false);
  EXPECT_TRUE(mv::midi_virtual_ports_set(*world.ports, true, [&] { ++refreshed; }).ok());
  EXPECT_EQ(refreshed, 2);
  EXPECT_TRUE(mv::midi_virtual_ports_status(*world.ports).on);
}

TEST(VirtualPortsList, OffIsEmptyAndOnListsBothPairsInOrder) {
  VirtualWorld world;
  EXPECT_EQ(shell::midi::to_json(*world.ports->list()), R"({"inputs":[],"outputs":[]})");
  ASSERT_TRUE(world.ports->set(true).ok());
  // The same text serves inputs and outputs, because a pair uses one id and one name for both
  // directions.
  const std::string one =
      R"([{"id":"virtual:midi1","name":"Tavrin","protocol":"midi1","source":"virtual","deviceKey":"virtual:midi1"},)"
      R"({"id":"virtual:midi2","name":"Tavrin MIDI 2.0","protocol":"midi2","source":"virtual","deviceKey":"virtual:midi2"}])";
  EXPECT_EQ(shell::midi::to_json(*world.ports->list()), R"({"inputs":)" + one + R"(,"outputs":)" + one + "}");
  // Stays false although the MIDI 2.0 pair is listed, so it does not tell whether that pair is
  // open.
  EXPECT_FALSE(world.ports->midi2());
}

TEST(VirtualPortsList, TheRegistryShowsThePairsAndHidesTheirSystemCopies) {
  VirtualWorld world;
  ASSERT_TRUE(world.ports->set(true).ok());
  // The classic source sees the pair's own ports as ordinary system ports. Listing it together
  // with the virtual ports lets the registry leave out what they hide, so that a pair does not
  // appear twice.
  shell::midi::Registry registry({std::make_shared<shell::midi::ClassicSource>(world.library), world.ports});
  auto listed = registry.list();
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> ids;
  for (const auto& port : listed->inputs) ids.push_back(port.id);
  // Outside's "out" stays; the pair's "Tavrin" output port is listed only as virtual:midi1.
  EXPECT_EQ(ids, (std::vector<std::string>{world.out.text(), "virtual:midi1", "virtual:midi2"}));
}

// Each pair has one subscriber, and a new one replaces it. Ending a subscription must therefore
// check that it is still the current one, or a late release by the replaced owner would cut off
// its successor.
TEST(VirtualPortsInput, OnlyTheNewestSubscriberReceives) {
  VirtualWorld world;
  ASSERT_TRUE(world.ports->set(true).ok());
  ump::Packets first, second;
  auto first_keep = world.ports->open_input("midi1", first.sink());
  ASSERT_TRUE(first_keep.ok());
  auto second_keep = world.ports->open_input("midi1", second.sink());
  ASSERT_TRUE(second_keep.ok());
  // The replaced subscriber's callback is gone at once.
  EXPECT_TRUE(first.destroyed());
  world.play({0x90, 0x3C, 0x64});
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(second.packets[0], (std::vector<uint32_t>{0x20903C64}));
  EXPECT_TRUE(second.timed[0]);
  // Read after the second subscriber has its packet, so an empty list means the first was passed
  // over and not just slow.
  EXPECT_TRUE(first.packets.empty());
  // Ending the replaced subscription leaves the newest in place; ending the newest removes it.
  first_keep->reset();
  world.play({0x80, 0x3C, 0x00});
  ASSERT_TRUE(second.wait_for(2));
  EXPECT_EQ(second.packets[1], (std::vector<uint32_t>{0x20803C00}));
  // The old keep-alive was released above, yet the newer callback still exists.
  EXPECT_FALSE(second.destroyed());
  second_keep->reset();
  EXPECT_TRUE(second.destroyed());
}

// The 16-bit velocity 0xFFFF would be cut to seven bits on the MIDI 1.0 pair; here both words
// arrive as played.
TEST(VirtualPortsInput, TheMidi2PairDeliversWordsUnchanged) {
  VirtualWorld world;
  ASSERT_TRUE(world.ports->set(true).ok());
  ump::Packets got;
  auto keep = world.ports->open_input("midi2", got.sink());
  ASSERT_TRUE(keep.ok());
  world.play_ump({0x40903C00, 0xFFFF0000});
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.packets[0], (std::vector<uint32_t>{0x40903C00, 0xFFFF0000}));
}

// A pair that is known but closed and an id that does not exist get the same kind of error, which
// names the id that was asked for.
TEST(VirtualPortsInput, UnknownOrClosedPairsAreRefused) {
  VirtualWorld world;
  ump::Packets got;
  auto off = world.ports->open_input("midi1", got.sink());
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "no virtual MIDI input midi1");
  // A refused open has to let go of the callback it was given, or whatever the callback holds
  // would stay alive.
  EXPECT_TRUE(got.destroyed());
  ASSERT_TRUE(world.ports->set(true).ok());
  ump::Packets other;
  EXPECT_EQ(world.ports->open_input("midi3", other.sink()).error(), "no virtual MIDI input midi3");
  EXPECT_EQ(world.ports->open_output("midi3").error(), "no virtual MIDI output midi3");
}

// Closing drops the subscriber's callback at once, without waiting for the owner to release the
// keep-alive.
TEST(VirtualPortsInput, CloseEndsSubscriptions) {
  VirtualWorld world;
  ASSERT_TRUE(world.ports->set(true).ok());
  ump::Packets got;
  auto keep = world.ports->open_input("midi1", got.sink());
  ASSERT_TRUE(keep.ok());
  world.ports->close();
  EXPECT_TRUE(got.destroyed());
  EXPECT_FALSE(world.ports->status().on);
  // The keep-alive outlives the close harmlessly.
  keep->reset();
}

// A forward shares ownership of the pair's output client. Closing the ports drops their own share
// and stops new opens, but the client goes away only when the last forward is released.
TEST(VirtualPortsOutput, AForwardStillSendsAfterCloseWhileNewOpensFail) {
  VirtualWorld world;
  ASSERT_TRUE(world.ports->set(true).ok());
  // Set up before the first send, so that the listening port receives both messages.
  world.listen_midi1();
  auto forward = world.ports->open_output("midi1");
  ASSERT_TRUE(forward.ok());
  ASSERT_TRUE((*forward)->send(std::vector<uint32_t>{0x20903C64}).ok());
  world.ports->close();
  EXPECT_EQ(world.ports->open_output("midi1").error(), "no virtual MIDI output midi1");
  // The output client stays while the forward holds it.
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 1u);
  ASSERT_TRUE((*forward)->send(std::vector<uint32_t>{0x10F80000}).ok());
  // The note was sent before the close and the clock after it; both must reach the same listener
  // in that order.
  auto events = world.sequencer->wait_received(world.in, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  EXPECT_EQ(events[1].bytes, (std::vector<uint8_t>{0xF8}));
  forward->reset();
  // Releasing the forward removes the last client, which leaves the name free for a fresh
  // switch-on.
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 0u);
  ASSERT_TRUE(world.ports->set(true).ok());
  EXPECT_TRUE(world.ports->open_output("midi1").ok());
}

// Hidden are the bare pair names and the classic form, client name, colon, port name, one space
// and two numbers. A plus sign is accepted (+128:+0), while a minus, a missing digit, trailing
// text, a doubled space or a client number of 300 is not. The self-test peer stays visible.
TEST(VirtualPortsNames, HidesAndIsNamed) {
  VirtualWorld world;
  struct Case {
    std::string name;
    std::string source;
    bool hidden;
  };
  // The last two rows repeat names hidden above but with the source "virtual". Those are the
  // ports' own entries, and hiding them would remove the pairs from the list altogether.
  const std::vector<Case> cases = {
      {"Tavrin:Tavrin 129:0", "classic", true},
      {"Tavrin MIDI 2.0", "alsa", true},
      {"Tavrin", "alsa", true},
      {"Tavrin MIDI 2.0:Tavrin MIDI 2.0 130:0", "classic", true},
      {"Tavrin:Tavrin +128:+0", "classic", true},
      {"Tavrin:Tavrin 128:0x", "classic", false},
      {"Tavrin:Tavrin 300:0", "classic", false},
      {"Tavrin:Tavrin 128:-0", "classic", false},
      {"Tavrin:Tavrin 128:", "classic", false},
      {"Tavrin:Tavrin +:0", "classic", false},
      {"Tavrin:Tavrin 128:0:1", "classic", false},
      {"Tavrin:Tavrin  128:0", "classic", false},
      {"Tavrin:Tavrin128:0", "classic", false},
      {"Tavrin Self-Test Peer:Tavrin Self-Test Peer 130:0", "classic", false},
      {"Tavrin:Tavrin 129:0", "virtual", false},
      {"Tavrin MIDI 2.0", "virtual", false},
  };
  for (const auto& c : cases) {
    shell::midi::MidiPort port;
    port.name = c.name;
    port.source = c.source;
    EXPECT_EQ(world.ports->hides(port), c.hidden) << c.name << " from " << c.source;
  }
  // The peer's name is recognised when it is asked for by name, so it stays visible above only
  // because hides does not look for it.
  EXPECT_TRUE(mv::is_named("Tavrin Self-Test Peer:Tavrin Self-Test Peer 130:0", "Tavrin Self-Test Peer",
                           "Tavrin Self-Test Peer"));
  // The client name in front of the colon must match too, so another program's port called Tavrin
  // is not taken for the shell's.
  EXPECT_FALSE(mv::is_named("Other:Tavrin 128:0", "Tavrin", "Tavrin"));
}

}  // namespace
}  // namespace tavrin::test::midivirtual
