// WebGPU errors a program makes: uncaptured ones reach its handler in order, each in a task of its own after
// the call that made it, however the handler was set (a handler that makes the next error never recurses into
// itself); every error the program meets is of the standard's error classes, which are globals; a descriptor
// that is not an object is a TypeError where the addon would have ended the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "PlayerHarness.h"
#include "gpuProgram.pack.h"

namespace tavrin::player::testing {
namespace {

// The program's device, made before the test's own messages.
void takeDevice(CPlayer& player) {
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"device")"), 0) << ::testing::PrintToString(player.events.lines());
}

TEST(GpuUncapturedErrors, EachArrivesInOrderInALaterTaskWhetherTheHandlerIsTheAttributeOrAListener) {
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 30000});
  ASSERT_NO_FATAL_FAILURE(takeDevice(player));
  // Deeper than the handler's own recursion inside the call could go (it ended the process at 700).
  constexpr int kChain = 1000;
  constexpr int kBurst = 8;
  for (const char* how : {"attribute", "listener"}) {
    SCOPED_TRACE(how);
    const size_t from = player.events.lines().size();
    ASSERT_EQ(player.post({{"do", "uncaptured"}, {"how", how}, {"count", kChain}, {"burst", kBurst}}), TAVRIN_PLAYER_OK);
    const int at = player.events.waitFor(R"("kind":"uncaptured")", from);
    ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
    const nlohmann::json report = nlohmann::json::parse(player.events.lines()[size_t(at)]);
    EXPECT_EQ(report["arrived"], kChain + kBurst);
    EXPECT_EQ(report["nested"], 0) << "a handler ran inside the call that made its error";
    EXPECT_EQ(report["ordered"], true);
  }
}

TEST(GpuErrorClasses, TheStandardClassesAreGlobalsAndEveryErrorTheProgramMeetsIsAnInstanceOfOne) {
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 30000});
  ASSERT_NO_FATAL_FAILURE(takeDevice(player));
  ASSERT_EQ(player.post({{"do", "errorClasses"}}), TAVRIN_PLAYER_OK);
  const int at = player.events.waitFor(R"("kind":"errorClasses")");
  ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
  const nlohmann::json report = nlohmann::json::parse(player.events.lines()[size_t(at)]);
  const nlohmann::json made = {{"GPUValidationError", true, true, "m", "GPUValidationError"},
                               {"GPUOutOfMemoryError", true, true, "m", "GPUOutOfMemoryError"},
                               {"GPUInternalError", true, true, "m", "GPUInternalError"}};
  EXPECT_EQ(report["made"], made);
  ASSERT_EQ(report["refused"].size(), 3u) << report.dump();
  EXPECT_EQ(report["refused"][0], "TypeError: Illegal constructor") << "GPUError itself cannot be made";
  EXPECT_EQ(report["refused"][1],
            "TypeError: Failed to construct 'GPUValidationError': 1 argument required, but only 0 present.");
  EXPECT_TRUE(report["refused"][2].get<std::string>().starts_with("TypeError: ")) << "a class called without new";
  EXPECT_EQ(report["listed"], nlohmann::json::array()) << "the classes are globals that enumerations do not list";
  // Instance of GPUValidationError and GPUError, its constructor that class, with Dawn's message.
  EXPECT_EQ(report["scoped"], nlohmann::json::array({true, true, true, true})) << "what popErrorScope answered";
  EXPECT_EQ(report["uncaptured"], nlohmann::json::array({true, true, true, true})) << "the event's error";
}

TEST(GpuArguments, ADescriptorThatIsNotAnObjectIsATypeErrorAndTheProgramGoesOn) {
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 30000});
  ASSERT_NO_FATAL_FAILURE(takeDevice(player));
  ASSERT_EQ(player.post({{"do", "refuse"}}), TAVRIN_PLAYER_OK);
  const int at = player.events.waitFor(R"("do":"refuse")");
  ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
  const nlohmann::json thrown = nlohmann::json::parse(player.events.lines()[size_t(at)])["thrown"];
  const nlohmann::json expected = {
      {"createBindGroupLayout()",
       "TypeError: Failed to execute 'createBindGroupLayout' on 'GPUDevice': parameter 1 is not an object."},
      {"createBuffer(5)", "TypeError: Failed to execute 'createBuffer' on 'GPUDevice': parameter 1 is not an object."},
      {"beginRenderPass(null)",
       "TypeError: Failed to execute 'beginRenderPass' on 'GPUCommandEncoder': parameter 1 is not an object."},
      {"setBlendConstant(\"red\")",
       "TypeError: Failed to execute 'setBlendConstant' on 'GPURenderPassEncoder': parameter 1 is not an object."},
  };
  EXPECT_EQ(thrown, expected);
}

// Each call's descriptor is well formed but for one member, one level down or more, of the wrong type: a
// number for a list, a string for a dictionary, null for an object. dawn.node converts such members without
// checking them first, which ended the process. Descriptors as unusual as the standard allows (nulls where it
// takes them, members behind getters) are still accepted.
TEST(GpuArguments, ADescriptorMemberOfTheWrongTypeIsATypeErrorAndThePlayerGoesOn) {
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 30000});
  ASSERT_NO_FATAL_FAILURE(takeDevice(player));
  ASSERT_EQ(player.post({{"do", "nestedCalls"}}), TAVRIN_PLAYER_OK);
  const int listed = player.events.waitFor(R"("do":"nestedCalls")");
  ASSERT_GE(listed, 0) << ::testing::PrintToString(player.events.lines());
  const nlohmann::json listing = nlohmann::json::parse(player.events.lines()[size_t(listed)]);
  ASSERT_GT(listing["refused"].size(), 0u);
  ASSERT_GT(listing["accepted"].size(), 0u);
  std::vector<std::pair<std::string, bool>> calls;
  for (const auto& call : listing["refused"]) calls.emplace_back(call, true);
  for (const auto& call : listing["accepted"]) calls.emplace_back(call, false);
  for (const auto& [call, refused] : calls) {
    SCOPED_TRACE(call);
    // Named before the call: a process ended inside the addon prints no trace.
    std::fprintf(stderr, "nested descriptor: %s\n", call.c_str());
    const size_t from = player.events.lines().size();
    ASSERT_EQ(player.post({{"do", "nested"}, {"call", call}}), TAVRIN_PLAYER_OK);
    const int at = player.events.waitFor(R"("do":"nested")", from);
    ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
    const nlohmann::json thrown = nlohmann::json::parse(player.events.lines()[size_t(at)])["thrown"];
    if (refused) EXPECT_TRUE(thrown.is_string() && thrown.get<std::string>().starts_with("TypeError: ")) << thrown.dump();
    else EXPECT_TRUE(thrown.is_null()) << thrown.dump();
    // The text names the member, wherever it is.
    if (call == "createRenderPipeline attributes: null")
      EXPECT_EQ(thrown, "TypeError: Failed to execute 'createRenderPipeline' on 'GPUDevice': "
                        "'vertex.buffers[0].attributes' of parameter 1 is not a sequence.");
    ASSERT_EQ(player.post({{"do", "echo"}}), TAVRIN_PLAYER_OK);
    ASSERT_GE(player.events.waitFor(R"("do":"echo")", from), 0) << "the ping after the call went unanswered";
  }
}

}  // namespace
}  // namespace tavrin::player::testing
