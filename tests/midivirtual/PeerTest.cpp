// The self-test peers against the shell's own pairs on the fake sequencer.
#include <gtest/gtest.h>

#include "VirtualWorld.h"
#include "midi_virtual/classic_pair.h"

namespace tavrin::test::midivirtual {
namespace {

namespace mv = shell::midi_virtual;

// Makes one self-test call with the request flag set. Passing no words only collects what has come
// back to the peer since it was last asked.
mv::Result<mv::PeerReport> exchange(VirtualWorld& world, std::vector<uint32_t> words) {
  return mv::midi_self_test_virtual_peer(true, *world.ports, words);
}

// Collects through the peer until `count` packets have come back.
std::vector<mv::Packet> collect(VirtualWorld& world, size_t count) {
  // Gathers over several calls, since one report holds only the packets that had arrived by then.
  // If the wait gives up early the shorter list is returned, and the caller's comparison fails
  // with the packets that did come.
  std::vector<mv::Packet> got;
  eventually([&] {
    auto report = exchange(world, {});
    // A failed call counts as nothing received yet, and the polling goes on.
    if (report.ok()) got.insert(got.end(), report->received.begin(), report->received.end());
    return got.size() >= count;
  });
  return got;
}

// The report names the pair the peer was made for: MIDI 2.0 when that pair is open, otherwise MIDI
// 1.0. Each half uses its own world because the peer is kept between calls.
TEST(VirtualPeer, ServesTheHighestProtocolOpen) {
  {
    VirtualWorld world;
    ASSERT_TRUE(world.ports->set(true).ok());
    auto report = exchange(world, {});
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(mv::to_json(*report).dump(), R"({"pair":"midi2","received":[]})");
  }
  {
    VirtualWorld world;
    // Makes only the MIDI 2.0 pair fail; the MIDI 1.0 pair does not depend on this call, so the
    // switch-on still succeeds.
    world.control.fail("snd_seq_create_simple_port", 12);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(world.ports->set(true).ok());
    (void)testing::internal::GetCapturedStderr();
    // Healed before the peer is made, so the choice of MIDI 1.0 follows from the open pair and not
    // from a peer that could not be created.
    world.control.heal("snd_seq_create_simple_port");
    auto report = exchange(world, {});
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(mv::to_json(*report).dump(), R"({"pair":"midi1","received":[]})");
  }
}

TEST(VirtualPeer, RefusesWithoutTheRequestOrWithThePortsOff) {
  VirtualWorld world;
  std::vector<uint32_t> none;
  // The ports are off here too, yet the answer is about the request, so that check comes first.
  EXPECT_EQ(mv::midi_self_test_virtual_peer(false, *world.ports, none).error(), "the self-test was not requested");
  EXPECT_EQ(exchange(world, {}).error(), "the virtual ports are off");
  // The slot stayed empty: switching on lets the next call make a peer.
  ASSERT_TRUE(world.ports->set(true).ok());
  EXPECT_TRUE(exchange(world, {}).ok());
}

// The MIDI 1.0 pair alone, so the peer is the MIDI 1.0 one.
struct Midi1World : VirtualWorld {
  Midi1World() {
    control.fail("snd_seq_create_simple_port", 12);
    testing::internal::CaptureStderr();
    auto status = ports->set(true);
    (void)testing::internal::GetCapturedStderr();
    control.heal("snd_seq_create_simple_port");
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // setup is only recorded and the test body still runs.
    EXPECT_TRUE(status.ok() && status->on && !status->midi2);
  }
};

// The peer sends the note as MIDI 1.0 bytes and the pair's input turns them back into a packet, so
// the words must survive both conversions.
TEST(VirtualPeerMidi1, WordsReachTheSubscriberAsTheSamePacket) {
  Midi1World world;
  ump::Packets got;
  auto keep = world.ports->open_input("midi1", got.sink());
  ASSERT_TRUE(keep.ok());
  auto report = exchange(world, {0x20903C64});
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.packets[0], (std::vector<uint32_t>{0x20903C64}));
}

// The clock sent by the second call is a marker. Once it has arrived, a note off from the first
// call would already be in front of it, so the exact comparison proves the second packet was
// dropped and not just late.
TEST(VirtualPeerMidi1, TwoPacketsInOneCallSendTheFirstOnly) {
  Midi1World world;
  ump::Packets got;
  auto keep = world.ports->open_input("midi1", got.sink());
  ASSERT_TRUE(keep.ok());
  ASSERT_TRUE(exchange(world, {0x20903C64, 0x20803C00}).ok());
  ASSERT_TRUE(exchange(world, {0x10F80000}).ok());
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.packets, (std::vector<mv::Packet>{{0x20903C64}, {0x10F80000}}));
}

// Sends from the shell's output to the peer. The bytes carry no group, so the note sent on group 5
// (0x25903C64) comes back as 0x20903C64.
TEST(VirtualPeerMidi1, WhatTheWebUiSendsComesBackAsGroupZeroMidi1) {
  Midi1World world;
  // Makes the peer first, so that it is listening before anything is sent.
  ASSERT_TRUE(exchange(world, {}).ok());
  auto forward = world.ports->open_output("midi1");
  ASSERT_TRUE(forward.ok());
  ASSERT_TRUE((*forward)->send(std::vector<uint32_t>{0x40903C00, 0xFFFF0000}).ok());
  ASSERT_TRUE((*forward)->send(std::vector<uint32_t>{0x25903C64}).ok());
  // Three payload bytes here and one in the next packet travel as a single message, which returns
  // as one whole packet with count 4: 0x30040102, 0x03040000.
  ASSERT_TRUE((*forward)->send(std::vector<uint32_t>{0x30130102, 0x03000000}).ok());
  ASSERT_TRUE((*forward)->send(std::vector<uint32_t>{0x30310400, 0x00000000}).ok());
  // The MIDI 2.0 note crosses as its MIDI 1.0 form, velocity cut to seven bits.
  auto got = collect(world, 3);
  EXPECT_EQ(got, (std::vector<mv::Packet>{{0x20903C7F}, {0x20903C64}, {0x30040102, 0x03040000}}));
}

TEST(VirtualPeerMidi1, OffAndOnMakesANewPeer) {
  Midi1World world;
  ASSERT_TRUE(exchange(world, {}).ok());
  // Like a pair, the peer is an input client and an output client.
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test Peer"), 2u);
  ASSERT_TRUE(world.ports->set(false).ok());
  // Switching the ports off closes the peer too, so it cannot stay tied to a pair that is gone.
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test Peer"), 0u);
  // On again with both pairs: a new peer, chosen anew, serves MIDI 2.0.
  ASSERT_TRUE(world.ports->set(true).ok());
  auto report = exchange(world, {});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->pair, "midi2");
}

// Calls the peer's maker directly, without the check for ports that are off, to reach the error
// for a port that cannot be found.
TEST(VirtualPeerMidi1, TheMissingPortIsNamed) {
  VirtualWorld world;
  auto peer = mv::classic_pair::peer(*world.library);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error(), "no virtual MIDI port named Tavrin");
}

// Nothing is converted on this path, so the 16-bit velocity 0xFFFF arrives whole where the MIDI
// 1.0 peer returns 0x7F.
TEST(VirtualPeerMidi2, WordsGoBothWaysUnchanged) {
  VirtualWorld world;
  ASSERT_TRUE(world.ports->set(true).ok());
  ump::Packets got;
  auto keep = world.ports->open_input("midi2", got.sink());
  ASSERT_TRUE(keep.ok());
  // This call also makes the peer, which therefore already listens when the forward sends below.
  ASSERT_TRUE(exchange(world, {0x40903C00, 0xFFFF0000}).ok());
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.packets[0], (std::vector<uint32_t>{0x40903C00, 0xFFFF0000}));
  auto forward = world.ports->open_output("midi2");
  ASSERT_TRUE(forward.ok());
  ASSERT_TRUE((*forward)->send(std::vector<uint32_t>{0x40803C00, 0x00000000}).ok());
  EXPECT_EQ(collect(world, 1), (std::vector<mv::Packet>{{0x40803C00, 0x00000000}}));
}

TEST(VirtualPeerMidi2, TheMissingPortIsNamed) {
  VirtualWorld world;
  auto peer = mv::ump_peer();
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error(), "no virtual MIDI 2.0 port named Tavrin MIDI 2.0");
}

}  // namespace
}  // namespace tavrin::test::midivirtual
