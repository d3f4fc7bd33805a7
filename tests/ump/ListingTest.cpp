/*
 * Checks how AlsaUmpSource turns sequencer clients into lists of inputs and outputs, and how long
 * its probe and listing client live. Tests fill a simulated sequencer, call list() and compare
 * ports that rows() has flattened into strings. The probe's answer stays with the source object,
 * while the listing client is opened by list() and reused. Tests of listing failures therefore let
 * the probe finish before they script an error.
 */
#include <gtest/gtest.h>

#include "UmpWorld.h"

namespace tavrin::test::ump {
namespace {

using shell::midi::AlsaUmpSource;
using shell::midi::Midi2Status;
using shell::midi::MidiPort;
using shell::midi::MidiPorts;
using shell::midi::protocol_text;
namespace alsa = shell::midi::alsa_ump_source;

constexpr uint32_t kRead = 0x21;       // readable and read-subscribable
constexpr uint32_t kWrite = 0x42;      // writable and write-subscribable
// An active endpoint port stands in for its whole client: 24:0 is listed as "Synth Pro", and the
// group ports 24:1 and 24:2 are not.
constexpr uint32_t kEndpoint = 0x200;
// An endpoint with this bit is passed over and the client's group ports are listed instead, as
// 32:1 is below.
constexpr uint32_t kInactive = 0x100;
constexpr uint32_t kNoExport = 0x80;

std::vector<std::string> rows(const std::vector<MidiPort>& ports) {
  std::vector<std::string> out;
  for (const MidiPort& port : ports) {
    // The order is id, name, protocol, source, device key, twin key, with "-" for a key that is
    // absent.
    out.push_back(port.id + "|" + port.name + "|" + std::string(protocol_text(port.protocol)) + "|" + port.source +
                  "|" + port.deviceKey.value_or("-") + "|" + port.twinKey.value_or("-"));
  }
  return out;
}

TEST(UmpListing, ListsUmpClientsByTheirEndpointsOrGroupPorts) {
  UmpWorld world;
  auto& seq = *world.sequencer;
  seq.add_client("Synth Pro", 2, 24);
  seq.add_port(24, 0, "Endpoint", 0, kRead | kWrite | kEndpoint);
  seq.add_port(24, 1, "Group 1", 0, kRead | kWrite);
  seq.add_port(24, 2, "Group 2", 0, kRead | kWrite);
  seq.add_client("Keys", 1, 28);
  seq.add_port(28, 0, "Group A", 0, kRead);
  seq.add_port(28, 1, "", 0, kRead);
  seq.add_client("Sleeper", 2, 32);
  seq.add_port(32, 0, "Endpoint", 0, kRead | kEndpoint | kInactive);
  seq.add_port(32, 1, "G1", 0, kRead);
  seq.add_port(32, 2, "Private", 0, kRead | kNoExport);
  seq.add_client("Half", 2, 36);
  // 0x01 alone is readable but not open to read subscriptions, so 36:0 is an output and not an
  // input.
  seq.add_port(36, 0, "Unsubscribable", 0, 0x01 | kWrite);
  seq.add_client("Legacy", 0, 40);
  seq.add_port(40, 0, "Old", 0, kRead | kWrite);
  // A client named exactly "Tavrin" is left out of both lists, while the longer name on client 48
  // is listed.
  seq.add_client("Tavrin", 2, 44);
  seq.add_port(44, 0, "Tavrin", 0, kRead | kWrite);
  seq.add_client("Tavrin MIDI 2.0", 2, 48);
  seq.add_port(48, 0, "Tavrin MIDI 2.0", 0, kRead);
  // The literal is split because \xFF would otherwise take the letters b, a, d as more hex digits.
  // Byte FF is never valid UTF-8, and the C3 below lacks its second byte; both come out as U+FFFD,
  // the bytes EF BF BD.
  seq.add_client("\xFF" "bad", 1, 52);
  seq.add_port(52, 0, "", 0, kRead);
  seq.add_port(52, 1, "x\xC3", 0, kRead);

  AlsaUmpSource source;
  EXPECT_EQ(source.name(), "alsa");
  EXPECT_EQ(source.midi2(), Midi2Status::Ready);
  auto listed = source.list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(rows(listed->inputs), (std::vector<std::string>{
                                      "alsa:24:0|Synth Pro|midi2|alsa|24|24",
                                      "alsa:28:0|Group A|midi1|alsa|28|28",
                                      "alsa:28:1|Keys|midi1|alsa|28|28",
                                      "alsa:32:1|G1|midi2|alsa|32|32",
                                      "alsa:48:0|Tavrin MIDI 2.0|midi2|alsa|48|48",
                                      "alsa:52:0|\xEF\xBF\xBD" "bad|midi1|alsa|52|52",
                                      "alsa:52:1|x\xEF\xBF\xBD|midi1|alsa|52|52",
                                  }));
  EXPECT_EQ(rows(listed->outputs), (std::vector<std::string>{
                                       "alsa:24:0|Synth Pro|midi2|alsa|24|24",
                                       "alsa:36:0|Unsubscribable|midi2|alsa|36|36",
                                   }));
}

TEST(UmpListing, SkipsItsOwnClientByNumberWhateverItsName) {
  std::vector<alsa::ClientInfo> clients{
      {24, "Own", 2, {{0, "P", kRead}}},
      {-3, "Odd", 1, {{-1, "", kRead | kWrite}}},
  };
  // 24 is passed as the source's own client number, so "Own" is dropped by number alone; negative
  // numbers pass through into the id and keys.
  auto ports = alsa::to_ports(clients, 24);
  EXPECT_EQ(rows(ports.inputs), (std::vector<std::string>{"alsa:-3:-1|Odd|midi1|alsa|-3|-3"}));
  EXPECT_EQ(rows(ports.outputs), rows(ports.inputs));
}

TEST(UmpListing, KeepsOneListingClientAndRetriesAFailedOpen) {
  UmpWorld world;
  AlsaUmpSource source;
  ASSERT_EQ(source.midi2(), Midi2Status::Ready);  // the probe has come and gone
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 0u);

  world.control.fail("snd_seq_open", 19);
  auto failed = source.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "opening the ALSA sequencer failed (error 19)");
  world.control.heal("snd_seq_open");

  // The failed open must not have been remembered: this call opens again.
  ASSERT_TRUE(source.list());
  auto clients = world.sequencer->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, "Tavrin");
  EXPECT_EQ(clients[0].midi_version, 0) << "the listing client sets no protocol";
  const int opens = world.control.called("snd_seq_open");
  ASSERT_TRUE(source.list());
  EXPECT_EQ(world.control.called("snd_seq_open"), opens);
  EXPECT_EQ(world.sequencer->clients()[0].number, clients[0].number);
  // One for each listing that succeeded; the failed one stopped at the open.
  EXPECT_EQ(world.control.called("snd_seq_client_info_malloc"), 2);
  EXPECT_EQ(world.control.records(), 0);
}

TEST(UmpListing, StepFailuresOfTheListingAreReported) {
  struct Case {
    const char* function;
    int error;
    const char* message;
    // A client that could not be named is closed, while one that only lacked an info record is
    // kept for the next listing.
    bool client_stays;
  };
  const Case cases[] = {
      {"snd_seq_set_client_name", 1, "naming the sequencer client failed (error 1)", false},
      {"snd_seq_client_info_malloc", 12, "allocating client info failed (error 12)", true},
      {"snd_seq_port_info_malloc", 12, "allocating port info failed (error 12)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    UmpWorld world;
    AlsaUmpSource source;
    ASSERT_EQ(source.midi2(), Midi2Status::Ready);
    world.control.fail(c.function, c.error);
    auto listed = source.list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.message);
    EXPECT_EQ(world.sequencer->clients_named("Tavrin"), c.client_stays ? 1u : 0u);
    EXPECT_EQ(world.control.records(), 0);
    world.control.heal(c.function);
    EXPECT_TRUE(source.list());
  }
}

TEST(UmpListing, AFailedProbeMeansMissing) {
  for (const char* function : {"snd_seq_open", "snd_seq_set_client_name", "snd_seq_set_client_midi_version"}) {
    SCOPED_TRACE(function);
    UmpWorld world;
    world.sequencer->add_client("Synth", 2, 24);
    world.sequencer->add_port(24, 0, "Port", 0, kRead);
    world.control.fail(function, 22);
    AlsaUmpSource source;
    EXPECT_EQ(source.midi2(), Midi2Status::Missing);
    world.control.heal(function);
    // The answer holds for this object's lifetime; a new object probes again.
    auto listed = source.list();
    ASSERT_TRUE(listed);
    // Client 24 offers a UMP port, yet the listing succeeds with nothing in it.
    EXPECT_TRUE(listed->inputs.empty());
    auto input = source.open_input("24:0", Packets().sink());
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), "the ALSA sequencer carries no UMP");
    EXPECT_EQ(world.sequencer->clients().size(), 1u) << "the probe client is closed";
    AlsaUmpSource later;
    EXPECT_EQ(later.midi2(), Midi2Status::Ready);
  }
}

TEST(UmpListing, ProbeRunsOncePerSourceObject) {
  UmpWorld world;
  AlsaUmpSource source;
  EXPECT_EQ(source.midi2(), Midi2Status::Ready);
  EXPECT_TRUE(source.list());
  EXPECT_EQ(source.midi2(), Midi2Status::Ready);
  // One probe and one listing client.
  EXPECT_EQ(world.control.called("snd_seq_set_client_midi_version"), 1);
  // list() accounts for the second open; its client sets no MIDI version, so the count above stays
  // at 1.
  EXPECT_EQ(world.control.called("snd_seq_open"), 2);
}

}  // namespace
}  // namespace tavrin::test::ump
