// A library that lacks some of the functions, as an alsa-lib without UMP would.
#include <gtest/gtest.h>

#include "UmpWorld.h"

namespace tavrin::test::ump {
namespace {

using shell::midi::AlsaUmpSource;
using shell::midi::Midi2Status;
namespace alsa = shell::midi::alsa_ump_source;

TEST(UmpMissing, NamesTheFirstMissingFunctionAndEverySourceTriesAgain) {
  UmpWorld world;
  auto loaded = alsa::load_api();
  ASSERT_FALSE(loaded);
  // The lacking build leaves out both snd_seq_connect_from and snd_seq_ump_event_input, yet the
  // error names just one of them.
  EXPECT_EQ(loaded.error(), "libasound.so.2 has no snd_seq_connect_from");

  // The second pass shows that a failed load does not silence later objects: a new source tries
  // again and writes its own line to stderr.
  for (int object = 0; object < 2; ++object) {
    ::testing::internal::CaptureStderr();
    {
      AlsaUmpSource source;
      EXPECT_EQ(source.midi2(), Midi2Status::Missing);
      auto listed = source.list();
      ASSERT_TRUE(listed);
      EXPECT_TRUE(listed->inputs.empty() && listed->outputs.empty());
      auto input = source.open_input("24:0", Packets().sink());
      ASSERT_FALSE(input);
      EXPECT_EQ(input.error(), "libasound.so.2 has no UMP sequencer");
      auto output = source.create_virtual_source("Tavrin MIDI 2.0");
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error(), "libasound.so.2 has no UMP sequencer");
    }
    // The whole text is compared after the source is destroyed, so a second line from any call
    // above, or from the destructor, fails the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MIDI 2.0 on Linux is missing: libasound.so.2 has no snd_seq_connect_from\n");
  }
  EXPECT_EQ(world.control.called("snd_seq_open"), 0) << "nothing is opened without the whole library";
}

}  // namespace
}  // namespace tavrin::test::ump
