// The commands on this machine's own libasound for UMP and the fake port library for MIDI 1.0: without the
// sequencer's UMP functions, UMP is "missing" and the UMP self-test port fails every time while the MIDI 1.0
// one works.
#include <gtest/gtest.h>

#include "FakeLibrary.h"
#include "midi/alsa_ump_source.h"
#include "midi/classic_source.h"
#include "midi/commands.h"

namespace tavrin::test::midicmd {
namespace {

namespace midi = shell::midi;

struct SystemWorld {
  std::shared_ptr<midiseq::FakeSequencer> sequencer = std::make_shared<midiseq::FakeSequencer>();
  std::shared_ptr<midi::PortLibrary> library = midiseq::fake_library(sequencer);
  midi::Midi state{midi::Midi::Setup{
      library, {std::make_shared<midi::ClassicSource>(library), std::make_shared<midi::AlsaUmpSource>()}}};
};

bool systemCarriesUmp() { return midi::AlsaUmpSource().midi2() == midi::Midi2Status::Ready; }

TEST(MidiCommandsSystem, UmpIsMissingAndOnlyTheMidi1SelfTestPortWorks) {
  if (systemCarriesUmp()) GTEST_SKIP() << "this machine's sequencer carries UMP";
  testing::internal::CaptureStderr();
  SystemWorld world;
  EXPECT_EQ(midi::midi_ump_status(world.state), std::optional<std::string>("missing"));

  // What a source of its own answers when asked to publish, and the same every time.
  auto expected = midi::AlsaUmpSource().create_virtual_source("Tavrin Self-Test MIDI 2.0");
  ASSERT_FALSE(expected);
  for (bool write : {false, true, false}) {
    SCOPED_TRACE(write);
    auto ump = midi::midi_self_test_ump_port(true, world.state, write);
    ASSERT_FALSE(ump);
    EXPECT_EQ(ump.error(), expected.error());
    auto port = midi::midi_self_test_port(true, world.state, write);
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(port.value(), "Tavrin Self-Test");
  }
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(expected.error().empty());
}

}  // namespace
}  // namespace tavrin::test::midicmd
