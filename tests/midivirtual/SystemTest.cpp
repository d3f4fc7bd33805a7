// The virtual ports with this machine's own libasound for the MIDI 2.0 pair and the fake port library for
// MIDI 1.0: where the system cannot make UMP ports, the MIDI 2.0 pair fails for real.
#include <gtest/gtest.h>

#include <sstream>

#include "FakeLibrary.h"
#include "midi/alsa_ump_source.h"
#include "midi_virtual/linux.h"
#include "midi_virtual/virtual_ports.h"

namespace tavrin::test::midivirtual {
namespace {

namespace mv = shell::midi_virtual;

TEST(VirtualPortsSystem, WithoutUmpTheMidi2PairFailsWithOneLine) {
  if (shell::midi::AlsaUmpSource().midi2() == shell::midi::Midi2Status::Ready) {
    GTEST_SKIP() << "this machine's sequencer makes UMP ports";
  }
  auto sequencer = std::make_shared<midiseq::FakeSequencer>();
  mv::VirtualPorts ports(std::make_unique<mv::LinuxSystem>(midiseq::fake_library(sequencer)));
  testing::internal::CaptureStderr();
  auto status = ports.set(true);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(mv::to_json(*status).dump(), R"({"on":true,"midi2":false,"reason":null})");
  std::istringstream lines(err);
  size_t ours = 0;
  for (std::string line; std::getline(lines, line);) ours += line.starts_with(mv::kMidi2Failed) ? 1 : 0;
  EXPECT_EQ(ours, 1u) << err;
  EXPECT_EQ(sequencer->clients_named("Tavrin"), 2u);
  ports.close();
  EXPECT_EQ(sequencer->clients_named("Tavrin"), 0u);
}

}  // namespace
}  // namespace tavrin::test::midivirtual
