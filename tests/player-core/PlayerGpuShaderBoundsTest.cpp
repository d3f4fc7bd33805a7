// Shader modules whose compile would grow without bound (functions inlined into one another, calls nested
// without end, sources of many megabytes) are refused before the compiler sees them, the way an invalid module
// is: the program hears why, in the same words, through every channel (the error scope, the uncaptured error,
// the compilation info), at once, within a short time limit. Modules the size real
// programs write compile as before.
#include <gtest/gtest.h>

#include "PlayerHarness.h"
#include "gpuProgram.pack.h"

namespace tavrin::player::testing {
namespace {

struct ShaderRow {
  const char* source;
  int n;
  const char* refusal;  // what the reason says, or null where the module compiles
};

TEST(GpuShaderBounds, ModulesPastTheBoundsAreRefusedThroughEveryChannelAndRealSizedOnesCompile) {
  const ShaderRow rows[] = {
      {"doubling", 8, nullptr},
      {"chain", 200, nullptr},
      {"layered", 6, nullptr},
      // Its pipeline took minutes to compile, past any limit.
      {"doubling", 16, "with every call inlined comes to more than 262,144 tokens"},
      {"chain", 300, "its calls nest more than 256 deep"},
      {"commented", 5 << 20, "its source of 5,242,925 bytes is more than 4,194,304"},
  };
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 2000});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"device")"), 0) << ::testing::PrintToString(player.events.lines());
  for (const ShaderRow& row : rows) {
    SCOPED_TRACE(std::string(row.source) + " " + std::to_string(row.n));
    const size_t from = player.events.lines().size();
    ASSERT_EQ(player.post({{"do", "shader"}, {"source", row.source}, {"n", row.n}}), TAVRIN_PLAYER_OK);
    const int at = player.events.waitFor(R"("kind":"shader")", from);
    ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
    for (size_t i = from; i < size_t(at); ++i) EXPECT_EQ(player.events.lines()[i].find("runtimeError"), std::string::npos);
    const nlohmann::json report = nlohmann::json::parse(player.events.lines()[size_t(at)]);
    if (!row.refusal) {
      EXPECT_TRUE(report["module"].is_null()) << report.dump();
      EXPECT_TRUE(report["pipeline"].is_null()) << report.dump();
      EXPECT_TRUE(report["info"].empty()) << report.dump();
      EXPECT_TRUE(report["uncaptured"].empty()) << report.dump();
      continue;
    }
    // One reason, in the same words on every channel.
    ASSERT_EQ(report["info"].size(), 1u) << report.dump();
    const std::string reason = report["info"][0];
    EXPECT_TRUE(reason.starts_with("the shader module is refused: ")) << reason;
    EXPECT_NE(reason.find(row.refusal), std::string::npos) << reason;
    EXPECT_EQ(report["module"], "GPUValidationError: " + reason);
    EXPECT_EQ(report["uncaptured"], nlohmann::json::array({"GPUValidationError: " + reason}));
    EXPECT_TRUE(report["pipeline"].get<std::string>().starts_with("GPUValidationError: ")) << report.dump();
  }
  const size_t from = player.events.lines().size();
  ASSERT_EQ(player.post({{"do", "echo"}}), TAVRIN_PLAYER_OK);
  EXPECT_GE(player.events.waitFor(R"("do":"echo")", from), 0);
}

}  // namespace
}  // namespace tavrin::player::testing
