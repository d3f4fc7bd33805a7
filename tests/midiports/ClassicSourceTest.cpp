#include <gtest/gtest.h>

#include <condition_variable>

#include "FakeLibrary.h"
#include "ScriptedSource.h"
#include "midi/classic_source.h"

namespace tavrin::test::midiports {
namespace {

using midiseq::Address;
using midiseq::FakeSequencer;
using shell::midi::ClassicSource;
using shell::midi::MidiPort;
using shell::midi::Protocol;

constexpr uint32_t kIn = midiseq::kCapRead | midiseq::kCapSubsRead;
constexpr uint32_t kOut = midiseq::kCapWrite | midiseq::kCapSubsWrite;

struct ClassicWorld {
  std::shared_ptr<FakeSequencer> sequencer = std::make_shared<FakeSequencer>();
  std::shared_ptr<shell::midi::PortLibrary> library = midiseq::fake_library(sequencer);
  ClassicSource source{library};
  int synth = sequencer->add_client("Synth", 1, 24);
};

// Messages an input callback received, waited for by the test thread.
struct Received {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> messages;

  shell::midi::MessageCallback callback() {
    return [this](uint64_t micros, std::span<const uint8_t> bytes) {
      std::lock_guard guard(mutex);
      messages.emplace_back(micros, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      arrived.notify_all();
    };
  }
  // Waits for a message that begins with `first`, then answers everything received so far.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> until(uint8_t first) {
    std::unique_lock guard(mutex);
    arrived.wait_for(guard, std::chrono::seconds(20), [&] {
      return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.second[0] == first; });
    });
    return messages;
  }
};

TEST(ClassicSourceListing, PortRecordOfTheLibrary) {
  ClassicWorld w;
  w.sequencer->add_port(w.synth, 0, "Port 1", midiseq::kTypeMidiGeneric, kIn | kOut);
  auto listed = w.source.list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->inputs.size(), 1u);
  const MidiPort& port = listed->inputs[0];
  EXPECT_EQ(port.id, "24:0");
  EXPECT_EQ(port.name, "Synth:Port 1 24:0");
  EXPECT_EQ(port.source, "classic");
  EXPECT_EQ(port.deviceKey, std::optional<std::string>("24"));
  EXPECT_EQ(port.twinKey, std::optional<std::string>("24"));
  EXPECT_EQ(port.protocol, Protocol::Midi1);
  ASSERT_EQ(listed->outputs.size(), 1u);
  EXPECT_EQ(listed->outputs[0].id, "24:0");
}

TEST(ClassicSourceListing, TypeAndCapabilityTable) {
  struct Row {
    uint32_t type, caps;
    bool input, output;
  };
  const std::vector<Row> rows = {
      {midiseq::kTypeMidiGeneric, kIn, true, false},
      {midiseq::kTypeSynth, kIn, true, false},
      {midiseq::kTypeApplication, kOut, false, true},
      {midiseq::kTypeMidiGeneric | midiseq::kTypeHardware, kIn | kOut, true, true},
      {midiseq::kTypeHardware, kIn | kOut, false, false},  // not a MIDI port type
      {midiseq::kTypeMidiGeneric, midiseq::kCapRead, false, false},  // readable, not subscribable
      {midiseq::kTypeMidiGeneric, midiseq::kCapSubsRead, false, false},
      {midiseq::kTypeMidiGeneric, midiseq::kCapWrite, false, false},
  };
  ClassicWorld w;
  for (size_t i = 0; i < rows.size(); ++i) {
    w.sequencer->add_port(w.synth, static_cast<int>(i), "P" + std::to_string(i), rows[i].type, rows[i].caps);
  }
  auto listed = w.source.list();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> inputs, outputs;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].input) inputs.push_back("24:" + std::to_string(i));
    if (rows[i].output) outputs.push_back("24:" + std::to_string(i));
  }
  EXPECT_EQ(port_ids(listed->inputs), inputs);
  EXPECT_EQ(port_ids(listed->outputs), outputs);
}

TEST(ClassicSourceListing, APortWhoseNameCannotBeReadIsSkipped) {
  ClassicWorld w;
  w.sequencer->add_port(w.synth, 0, "A", midiseq::kTypeMidiGeneric, kIn);
  Address gone = w.sequencer->add_port(w.synth, 1, "B", midiseq::kTypeMidiGeneric, kIn);
  w.sequencer->add_port(w.synth, 2, "C", midiseq::kTypeMidiGeneric, kIn);
  w.sequencer->set_unreadable(gone, true);
  auto listed = w.source.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(port_ids(listed->inputs), (std::vector<std::string>{"24:0", "24:2"}));
}

TEST(ClassicSourceListing, InitFailureThenASuccessThatKeepsItsTwoClients) {
  ClassicWorld w;
  w.sequencer->add_port(w.synth, 0, "Port 1", midiseq::kTypeMidiGeneric, kIn);
  w.sequencer->set_client_creation_fails(true);
  auto failed = w.source.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "MIDI support could not be initialized");
  EXPECT_EQ(w.sequencer->clients_named("Tavrin"), 0u);
  w.sequencer->set_client_creation_fails(false);
  auto listed = w.source.list();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(port_ids(listed->inputs), (std::vector<std::string>{"24:0"}));
  ASSERT_TRUE(w.source.list());
  EXPECT_EQ(w.sequencer->clients_named("Tavrin"), 2u) << "the listing clients are made once and kept";
  // Once made, the listing no longer needs new clients.
  w.sequencer->set_client_creation_fails(true);
  EXPECT_TRUE(w.source.list());
}

TEST(ClassicSourceListing, AnOutputClientThatCannotBeMadeClosesTheInputClient) {
  ClassicWorld w;
  w.sequencer->set_client_creations_left(1);
  auto failed = w.source.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "MIDI support could not be initialized");
  EXPECT_EQ(w.sequencer->clients_named("Tavrin"), 0u);
  w.sequencer->set_client_creations_left(std::nullopt);
  EXPECT_TRUE(w.source.list());
  EXPECT_EQ(w.sequencer->clients_named("Tavrin"), 2u);
}

TEST(ClassicSourceListing, OwnConnectionPortsAreListedToo) {
  ClassicWorld w;
  w.sequencer->add_port(w.synth, 0, "Port 1", midiseq::kTypeMidiGeneric, kIn);
  auto connection = shell::midi::connect_input(*w.library, "24:0", false, [](auto, auto) {});
  ASSERT_TRUE(connection) << connection.error();
  auto listed = w.source.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->outputs.size(), 1u);
  EXPECT_EQ(listed->outputs[0].name.substr(0, 14), "Tavrin:Tavrin ");
}

TEST(ClassicSourceSystemId, TextBeforeTheFirstColon) {
  EXPECT_EQ(shell::midi::system_id("24:0"), std::optional<std::string>("24"));
  EXPECT_EQ(shell::midi::system_id(":0"), std::optional<std::string>(""));
  EXPECT_EQ(shell::midi::system_id("24"), std::nullopt);
  EXPECT_EQ(shell::midi::system_id("alsa:24:0"), std::optional<std::string>("alsa"));
}

TEST(ClassicSourceConnect, WrongDirectionOrUnreadablePortFails) {
  ClassicWorld w;
  w.sequencer->add_port(w.synth, 0, "Out only", midiseq::kTypeMidiGeneric, kOut);
  Address in_only = w.sequencer->add_port(w.synth, 1, "In only", midiseq::kTypeMidiGeneric, kIn);
  auto input = shell::midi::connect_input(*w.library, "24:0", true, [](auto, auto) {});
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error(), "no MIDI input 24:0");
  auto output = shell::midi::connect_output(*w.library, "24:1");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "no MIDI output 24:1");
  w.sequencer->set_unreadable(in_only, true);
  auto gone = shell::midi::connect_input(*w.library, "24:1", true, [](auto, auto) {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "invalid port");
  EXPECT_EQ(w.sequencer->clients_named("Tavrin"), 0u) << "a failed connect leaves no client behind";
  w.sequencer->set_client_creation_fails(true);
  auto uninitialised = shell::midi::connect_output(*w.library, "24:0");
  ASSERT_FALSE(uninitialised);
  EXPECT_EQ(uninitialised.error(), "MIDI support could not be initialized");
}

TEST(ClassicSourceConnect, SysexArrivesOnlyWhenAskedForWhileTimingAndSensingAlwaysDo) {
  const std::vector<uint8_t> sysex = {0xF0, 0x43, 0x10, 0xF7};
  for (bool with_sysex : {false, true}) {
    ClassicWorld w;
    Address synth = w.sequencer->add_port(w.synth, 0, "Port 1", midiseq::kTypeMidiGeneric, kIn);
    Received received;
    auto connection = shell::midi::connect_input(*w.library, "24:0", with_sysex, received.callback());
    ASSERT_TRUE(connection) << connection.error();
    w.sequencer->emit(synth, sysex, 10);
    w.sequencer->emit(synth, {0xF8}, 20);
    w.sequencer->emit(synth, {0x90, 0x3C, 0x64}, 30);
    w.sequencer->emit(synth, {0xFE}, 40);
    auto messages = received.until(0xFE);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> expected;
    if (with_sysex) expected.emplace_back(10, sysex);
    expected.emplace_back(20, std::vector<uint8_t>{0xF8});
    expected.emplace_back(30, std::vector<uint8_t>{0x90, 0x3C, 0x64});
    expected.emplace_back(40, std::vector<uint8_t>{0xFE});
    EXPECT_EQ(messages, expected) << "sysex " << with_sysex;
  }
}

TEST(ClassicSourceConnect, DestroyingAnInputStopsDeliveryAndClosesItsClient) {
  ClassicWorld w;
  Address synth = w.sequencer->add_port(w.synth, 0, "Port 1", midiseq::kTypeMidiGeneric, kIn);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto connection =
      shell::midi::connect_input(*w.library, "24:0", false, [calls](auto, auto) { ++*calls; });
  ASSERT_TRUE(connection);
  EXPECT_EQ(w.sequencer->subscribers_of(synth).size(), 1u);
  connection->reset();
  EXPECT_EQ(w.sequencer->subscribers_of(synth).size(), 0u);
  EXPECT_EQ(w.sequencer->clients_named("Tavrin"), 0u);
  w.sequencer->emit(synth, {0xF8}, 1);
  EXPECT_EQ(*calls, 0);
}

TEST(ClassicSourceConnect, OutputSendsReachTheDevice) {
  ClassicWorld w;
  Address synth = w.sequencer->add_port(w.synth, 0, "Port 1", midiseq::kTypeSynth, kOut);
  auto connection = shell::midi::connect_output(*w.library, "24:0");
  ASSERT_TRUE(connection) << connection.error();
  const std::vector<uint8_t> note = {0x90, 0x3C, 0x64};
  ASSERT_TRUE((*connection)->send(note));
  auto events = w.sequencer->wait_received(synth, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, note);
}

TEST(ClassicSourceConnect, VirtualOutputIsListedUnderItsNameAndFeedsSubscribers) {
  ClassicWorld w;
  auto virtual_output = shell::midi::create_virtual_output(*w.library, "Tavrin Self-Test");
  ASSERT_TRUE(virtual_output) << virtual_output.error();
  auto listed = w.source.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->inputs.size(), 1u);
  const std::string id = listed->inputs[0].id;
  EXPECT_EQ(listed->inputs[0].name, "Tavrin:Tavrin Self-Test " + id);
  Received received;
  auto reader = shell::midi::connect_input(*w.library, id, false, received.callback());
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE((*virtual_output)->send(std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  auto messages = received.until(0x90);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  auto bad = shell::midi::create_virtual_output(*w.library, std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "port_name must not contain null bytes");
}

}  // namespace
}  // namespace tavrin::test::midiports
