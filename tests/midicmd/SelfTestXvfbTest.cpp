// The self-test port commands through the dispatcher in a process started as a self-test run.
#include <stdlib.h>

#include <filesystem>

#include "ScriptFixture.h"
#include "self_test/request.h"

namespace tavrin::test::midicmd {
namespace {

class SelfTestRun : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-midicmd-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("TAVRIN_DESKTOP_SELF_TEST", (dir_ + "/report.json").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

const testing::Environment* const kSelfTestRun = testing::AddGlobalTestEnvironment(new SelfTestRun);

TEST_F(MidiScript, InASelfTestThePortsArePublishedOnceAndPlayTheirNotes) {
  ASSERT_TRUE(shell::self_test::request());
  EXPECT_EQ(ok("midi_self_test_port", Json{{"write", false}}), "Tavrin Self-Test");
  EXPECT_EQ(ok("midi_self_test_port", Json{{"write", false}}), "Tavrin Self-Test");
  EXPECT_EQ(world_->ports_named("Tavrin Self-Test"), 1u);
  auto port = world_->port_named("Tavrin Self-Test");
  ASSERT_TRUE(port);
  ASSERT_TRUE(world_->sequencer->subscribe(*port, world_->in));
  EXPECT_EQ(ok("midi_self_test_port", Json{{"write", true}}), "Tavrin Self-Test");
  auto heard = world_->sequencer->wait_received(world_->in, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].bytes, (std::vector<uint8_t>{0x90, 0x3C, 0x64}));

  EXPECT_EQ(ok("midi_self_test_ump_port", Json{{"write", true}}), "Tavrin Self-Test MIDI 2.0");
  EXPECT_EQ(ok("midi_self_test_ump_port", Json{{"write", false}}), "Tavrin Self-Test MIDI 2.0");
  EXPECT_EQ(world_->sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 1u);

  EXPECT_EQ(fails("midi_self_test_virtual_peer", Json{{"words", Json::array()}}), "the virtual ports are off");
  ASSERT_TRUE(call("midi_virtual_ports_set", Json{{"on", true}}).ok);
  EXPECT_EQ(call("midi_self_test_virtual_peer", Json{{"words", Json::array()}}).text,
            R"({"pair":"midi2","received":[]})");
}

}  // namespace
}  // namespace tavrin::test::midicmd
