#include <gtest/gtest.h>

#include <thread>

#include "FakeLibrary.h"
#include "ScriptedSource.h"
#include "midi/classic_source.h"
#include "midi/registry.h"

namespace tavrin::test::midiports {
namespace {

using shell::midi::Registry;

struct Sources {
  std::shared_ptr<ScriptedSource> classic = std::make_shared<ScriptedSource>("classic");
  std::shared_ptr<ScriptedSource> alsa = std::make_shared<ScriptedSource>("alsa");
  std::shared_ptr<ScriptedSource> virtual_ = std::make_shared<ScriptedSource>("virtual");
  Registry registry{{classic, alsa, virtual_}};
};

// Lists and captures what the registry writes to standard error meanwhile.
std::pair<Result<MidiPorts>, std::string> list_capturing(const Registry& registry) {
  testing::internal::CaptureStderr();
  auto listed = registry.list();
  return {std::move(listed), testing::internal::GetCapturedStderr()};
}

TEST(RegistryListing, PrimaryFailureFailsTheWholeListingEvenWhenOthersListed) {
  Sources s;
  s.classic->failure = "MIDI support could not be initialized";
  s.alsa->ports.inputs = {make_port("alsa:24:0", "alsa", Protocol::Midi2, "24")};
  s.alsa->failure = std::nullopt;
  s.virtual_->failure = "virtual broke";
  auto [listed, err] = list_capturing(s.registry);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "MIDI support could not be initialized");
  EXPECT_EQ(err, "") << "a failed primary listing writes nothing";
}

TEST(RegistryListing, OtherSourceFailureIsOneLineAndItsPortsAreAbsent) {
  Sources s;
  s.classic->ports.inputs = {make_port("24:0", "classic", Protocol::Midi1, "24")};
  s.alsa->failure = "snd_seq_open failed (error 2)";
  s.virtual_->ports.outputs = {make_port("virtual:midi1", "virtual")};
  auto [listed, err] = list_capturing(s.registry);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(err, "the alsa MIDI ports could not be listed: snd_seq_open failed (error 2)\n");
  EXPECT_EQ(port_ids(listed->inputs), (std::vector<std::string>{"24:0"}));
  EXPECT_EQ(port_ids(listed->outputs), (std::vector<std::string>{"virtual:midi1"}));
}

TEST(RegistryListing, TwinRuleAndHidesPerDirection) {
  struct Case {
    const char* name;
    std::vector<MidiPort> classic_inputs, classic_outputs, alsa_inputs, alsa_outputs;
    std::vector<std::string> inputs, outputs;
  };
  const std::vector<Case> cases = {
      {"a UMP input of client 24 hides the MIDI 1.0 inputs of 24 only",
       {make_port("24:0", "classic", Protocol::Midi1, "24"), make_port("24:1", "classic", Protocol::Midi1, "24"),
        make_port("20:0", "classic", Protocol::Midi1, "20")},
       {make_port("24:0", "classic", Protocol::Midi1, "24")},
       {make_port("alsa:24:0", "alsa", Protocol::Midi2, "24")},
       {},
       {"20:0", "alsa:24:0"},
       {"24:0"}},
      {"a port without a twin key is never removed",
       {make_port("24:0", "classic", Protocol::Midi1), make_port("25:0", "classic", Protocol::Midi1, "25")},
       {},
       {make_port("alsa:24:0", "alsa", Protocol::Midi2, "24"), make_port("alsa:25:0", "alsa", Protocol::Midi2)},
       {},
       {"24:0", "25:0", "alsa:24:0", "alsa:25:0"},
       {}},
      {"a MIDI 1.0 port of another source makes no twin",
       {make_port("24:0", "classic", Protocol::Midi1, "24")},
       {},
       {make_port("alsa:24:0", "alsa", Protocol::Midi1, "24")},
       {},
       {"24:0", "alsa:24:0"},
       {}},
      {"a UMP output does not hide a MIDI 1.0 input",
       {make_port("24:0", "classic", Protocol::Midi1, "24")},
       {make_port("24:0", "classic", Protocol::Midi1, "24")},
       {},
       {make_port("alsa:24:0", "alsa", Protocol::Midi2, "24")},
       {"24:0"},
       {"alsa:24:0"}},
  };
  for (const auto& c : cases) {
    Sources s;
    s.classic->ports = {c.classic_inputs, c.classic_outputs};
    s.alsa->ports = {c.alsa_inputs, c.alsa_outputs};
    auto listed = s.registry.list();
    ASSERT_TRUE(listed) << c.name;
    EXPECT_EQ(port_ids(listed->inputs), c.inputs) << c.name;
    EXPECT_EQ(port_ids(listed->outputs), c.outputs) << c.name;
  }
}

TEST(RegistryListing, FirstSourceWhoseHidesAnswersTrueDecides) {
  Sources s;
  s.classic->ports.inputs = {make_port("130:0", "classic"), make_port("24:0", "classic")};
  s.virtual_->ports.inputs = {make_port("virtual:midi1", "virtual")};
  s.alsa->hide = [](const MidiPort& port) { return port.id == "130:0"; };
  s.virtual_->hide = [](const MidiPort&) { return false; };
  auto listed = s.registry.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(port_ids(listed->inputs), (std::vector<std::string>{"24:0", "virtual:midi1"}));
  // The virtual source is never asked about a port the ALSA source already hid.
  EXPECT_EQ(s.virtual_->hide_asked, (std::vector<std::string>{"24:0", "virtual:midi1"}));
}

TEST(RegistryJson, ExactBytes) {
  MidiPorts ports;
  ports.inputs = {shell::midi::MidiPort{"24:0", "Synth:Port 1 24:0", "classic", "24", "24", Protocol::Midi1},
                  shell::midi::MidiPort{"virtual:midi2", "Tavrin \"2\"", "virtual", std::nullopt, std::nullopt,
                                        Protocol::Midi2}};
  EXPECT_EQ(shell::midi::to_json(ports),
            R"({"inputs":[{"id":"24:0","name":"Synth:Port 1 24:0","protocol":"midi1","source":"classic",)"
            R"("deviceKey":"24"},{"id":"virtual:midi2","name":"Tavrin \"2\"","protocol":"midi2",)"
            R"("source":"virtual","deviceKey":null}],"outputs":[]})");
  EXPECT_EQ(shell::midi::to_json(MidiPorts{}), R"({"inputs":[],"outputs":[]})");
}

TEST(RegistryJson, ANameThatIsNotUtf8StillLists) {
  MidiPorts ports;
  ports.outputs = {shell::midi::MidiPort{"24:0", "Gr\xfc\xdf", "classic", "24", "24", Protocol::Midi1}};
  EXPECT_EQ(shell::midi::to_json(ports),
            "{\"inputs\":[],\"outputs\":[{\"id\":\"24:0\",\"name\":\"Gr\xef\xbf\xbd\xef\xbf\xbd\","
            "\"protocol\":\"midi1\",\"source\":\"classic\",\"deviceKey\":\"24\"}]}");
}

TEST(RegistryRouting, IdsThatNameNoSource) {
  for (const char* id : {"alsa", "24:0", "", "alsax:1", "virtual"}) {
    Sources s;
    auto opened = s.registry.open_input(id, [](auto, auto) {});
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error(), std::string("no MIDI port source holds ") + id);
    auto output = s.registry.open_output(id);
    ASSERT_FALSE(output) << id;
    EXPECT_EQ(output.error(), std::string("no MIDI port source holds ") + id);
  }
}

TEST(RegistryRouting, PortPartReachesTheNamedSource) {
  Sources s;
  ASSERT_TRUE(s.registry.open_input("alsa:", [](auto, auto) {}));
  ASSERT_TRUE(s.registry.open_output("alsa:24:0"));
  ASSERT_TRUE(s.registry.open_input("virtual:midi2", [](auto, auto) {}));
  EXPECT_EQ(s.alsa->asked, (std::vector<std::string>{"", "24:0"}));
  EXPECT_EQ(s.virtual_->asked, (std::vector<std::string>{"midi2"}));
  EXPECT_TRUE(s.classic->asked.empty());
}

TEST(RegistryRouting, ClassicRefusesUmpAndTheSinkIsDestroyedUncalled) {
  auto sequencer = std::make_shared<midiseq::FakeSequencer>();
  auto classic = std::make_shared<shell::midi::ClassicSource>(midiseq::fake_library(sequencer));
  Registry registry({classic});
  auto sentinel = std::make_shared<int>(0);
  bool called = false;
  auto opened = registry.open_input("classic:24:0", [sentinel, &called](auto, auto) { called = true; });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "classic opens no UMP input 24:0");
  EXPECT_EQ(sentinel.use_count(), 1) << "the sink outlived the refusal";
  EXPECT_FALSE(called);
  auto output = registry.open_output("classic:24:0");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "classic opens no UMP output 24:0");
  EXPECT_EQ(sequencer->clients().size(), 0u) << "a refused UMP open touches no sequencer client";
}

TEST(RegistryConnections, IdsCountAcrossBothMapsAndFailuresTakeNone) {
  Sources s;
  s.alsa->refusal = "no UMP port alsa:9:9";
  auto refused = s.registry.open_output("alsa:9:9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no UMP port alsa:9:9");
  s.alsa->refusal = std::nullopt;
  ASSERT_FALSE(s.registry.open_input("nosuch:1", [](auto, auto) {}));
  auto input = s.registry.open_input("alsa:24:0", [](auto, auto) {});
  auto output = s.registry.open_output("alsa:24:0");
  ASSERT_TRUE(input && output);
  EXPECT_EQ(*input, 0u);
  EXPECT_EQ(*output, 1u);
  EXPECT_TRUE(s.registry.has_output(1));
  EXPECT_FALSE(s.registry.has_output(0)) << "an input id is no output";
  s.registry.close_all();
  EXPECT_EQ(*s.alsa->live_inputs, 0);
  EXPECT_EQ(*s.alsa->live_outputs, 0);
  auto after = s.registry.open_output("alsa:24:0");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 2u) << "close_all does not reset the counter";
}

TEST(RegistryConnections, SixtyFourPerDirection) {
  Sources s;
  for (uint64_t i = 0; i < 64; ++i) {
    auto opened = s.registry.open_input("alsa:24:0", [](auto, auto) {});
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, i);
  }
  auto sentinel = std::make_shared<int>(0);
  auto refused = s.registry.open_input("alsa:24:0", [sentinel](auto, auto) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "at most 64 MIDI connections of a kind may be open");
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_EQ(s.alsa->asked.size(), 64u) << "the 65th never reached the source";
  auto output = s.registry.open_output("alsa:24:0");
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, 64u);
  s.registry.close_input(3);
  EXPECT_TRUE(s.registry.open_input("alsa:24:0", [](auto, auto) {})) << "a closed slot opens again";
}

TEST(RegistryConnections, CloseDestroysOnceAndUnknownIdsDoNothing) {
  Sources s;
  auto input = s.registry.open_input("alsa:1:0", [](auto, auto) {});
  auto output = s.registry.open_output("alsa:1:0");
  ASSERT_TRUE(input && output);
  s.registry.close_input(*output);  // the output's id names no input
  s.registry.close_output(*input);
  s.registry.close_input(77);
  EXPECT_EQ(*s.alsa->live_inputs, 1);
  EXPECT_EQ(*s.alsa->live_outputs, 1);
  s.registry.close_input(*input);
  s.registry.close_input(*input);
  s.registry.close_output(*output);
  EXPECT_EQ(*s.alsa->live_inputs, 0);
  EXPECT_EQ(*s.alsa->live_outputs, 0);
  EXPECT_FALSE(s.registry.has_output(*output));
}

TEST(RegistryConnections, RetainKeepsEveryConnectionOfAListedPort) {
  Sources s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.registry.open_input("alsa:24:0", [](auto, auto) {}));
  ASSERT_TRUE(s.registry.open_input("alsa:25:0", [](auto, auto) {}));
  auto kept_output = s.registry.open_output("alsa:24:0");
  auto gone_output = s.registry.open_output("alsa:25:0");
  ASSERT_TRUE(kept_output && gone_output);
  MidiPorts still;
  still.inputs = {make_port("alsa:24:0", "alsa", Protocol::Midi2)};
  // 25:0 is listed as an input only, so its output goes.
  still.outputs = {make_port("alsa:24:0", "alsa", Protocol::Midi2), make_port("alsa:24:1", "alsa")};
  s.registry.retain(still);
  EXPECT_EQ(*s.alsa->live_inputs, 3);
  EXPECT_EQ(*s.alsa->live_outputs, 1);
  EXPECT_TRUE(s.registry.has_output(*kept_output));
  EXPECT_FALSE(s.registry.has_output(*gone_output));
  s.registry.retain(MidiPorts{});
  EXPECT_EQ(*s.alsa->live_inputs, 0);
  EXPECT_EQ(*s.alsa->live_outputs, 0);
}

TEST(RegistryConnections, OutputsAreSharedWithTheSchedulerWithAClearMarkOfZero) {
  Sources s;
  auto output = s.registry.open_output("alsa:24:0");
  ASSERT_TRUE(output);
  auto outputs = s.registry.outputs();
  std::lock_guard guard(outputs->lock);
  ASSERT_EQ(outputs->map.count(*output), 1u);
  const auto& entry = outputs->map.at(*output);
  EXPECT_EQ(entry.port, "alsa:24:0");
  EXPECT_EQ(entry.value.clear, 0u);
  EXPECT_TRUE(entry.value.connection->send(std::vector<uint32_t>{0x20903c64}));
}

// A sender that, as it is destroyed, asks from another thread whether the outputs lock is free.
struct LockProbe final : shell::midi::UmpSend {
  LockProbe(std::shared_ptr<Registry::Outputs> outputs, std::shared_ptr<std::vector<bool>> free)
      : outputs_(std::move(outputs)), free_(std::move(free)) {}
  ~LockProbe() override {
    bool was_free = false;
    std::thread([&] {
      if (outputs_->lock.try_lock()) {
        was_free = true;
        outputs_->lock.unlock();
      }
    }).join();
    free_->push_back(was_free);
  }
  shell::midi::Status send(std::span<const uint32_t>) override { return shell::midi::done(); }
  std::shared_ptr<Registry::Outputs> outputs_;
  std::shared_ptr<std::vector<bool>> free_;
};

struct ProbingSource final : ScriptedSource {
  ProbingSource() : ScriptedSource("alsa") {}
  Result<std::unique_ptr<UmpSend>> open_output(std::string_view) override {
    return std::unique_ptr<UmpSend>(std::make_unique<LockProbe>(outputs, free));
  }
  std::shared_ptr<Registry::Outputs> outputs;
  std::shared_ptr<std::vector<bool>> free = std::make_shared<std::vector<bool>>();
};

TEST(RegistryConnections, SendersAreDestroyedOutsideTheOutputsLock) {
  auto source = std::make_shared<ProbingSource>();
  Registry registry({std::make_shared<ScriptedSource>("classic"), source});
  source->outputs = registry.outputs();
  auto closed = registry.open_output("alsa:1:0");
  ASSERT_TRUE(registry.open_output("alsa:2:0"));
  ASSERT_TRUE(registry.open_output("alsa:3:0"));
  ASSERT_TRUE(closed);
  registry.close_output(*closed);
  MidiPorts still;
  still.outputs = {make_port("alsa:3:0", "alsa")};
  registry.retain(still);
  registry.close_all();
  EXPECT_EQ(*source->free, (std::vector<bool>{true, true, true}));
}

TEST(RegistryRemovedFrom, IdsOfOldThatNewLacksInOldOrder) {
  std::vector<MidiPort> old = {make_port("3:0", "classic"), make_port("1:0", "classic"), make_port("2:0", "classic")};
  std::vector<MidiPort> now = {make_port("1:0", "classic"), make_port("4:0", "classic")};
  EXPECT_EQ(shell::midi::removed_from(old, now), (std::vector<std::string>{"3:0", "2:0"}));
  EXPECT_TRUE(shell::midi::removed_from(now, now).empty());
}

}  // namespace
}  // namespace tavrin::test::midiports
