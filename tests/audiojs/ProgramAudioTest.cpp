// Our program's audio through the C interface, rendered by the host's own audio path: a project whose batch
// is refused frees its engine at once and is told once, so later projects still get one of the mixer's slots;
// a node that reports an error is told once, naming the node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ProgramEvents.h"

namespace tavrin::audiojs {
namespace {

constexpr uint32_t kBlock = 128;
constexpr const char* kDiagnostic = R"("kind":"diagnostic")";

// A constant 0.25 on the left channel, without fade-in.
constexpr const char* kQuarter =
    R"([[0,1,"root"],[3,1,"channel",0],[3,1,"fadeInMs",0],[0,2,"const"],[3,2,"value",0.25],[2,1,2,0],[4,[1]],[5]])";

class ProgramAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    TavrinPlayerConfig config = programConfig(events);
    config.nullAudio = 1;
    ASSERT_EQ(tavrin_player_create(&config, &player), TAVRIN_PLAYER_OK);
    ASSERT_TRUE(events.waitFor(R"("kind":"ready")")) << events.all();
    ASSERT_EQ(tavrin_player_prepare_audio(player, 48000, kBlock, 0, 2), TAVRIN_PLAYER_OK);
  }
  void TearDown() override {
    if (player) {
      EXPECT_EQ(tavrin_player_destroy(player), TAVRIN_PLAYER_OK);
    }
  }

  // Posts a project with this audio batch and waits until the program has taken it in.
  void load(const std::string& name, const std::string& audio) {
    const std::string message = R"({"kind":"project","project":{"name":")" + name + R"(","audio":)" + audio + "}}";
    const size_t from = events.count();
    ASSERT_EQ(tavrin_player_post(player, reinterpret_cast<const uint8_t*>(message.data()), message.size()),
              TAVRIN_PLAYER_OK);
    ASSERT_TRUE(events.waitFor(R"("kind":"projectLoaded","name":")" + name + '"', from)) << events.all();
  }

  // Renders blocks through the host's audio path, with a frame after each so the program drains its engine;
  // the left channel.
  std::vector<float> play(int blocks) {
    std::vector<float> left(kBlock), right(kBlock), all;
    float* outputs[] = {left.data(), right.data()};
    for (int b = 0; b < blocks; ++b) {
      EXPECT_EQ(tavrin_player_process(player, nullptr, outputs, kBlock, nullptr, nullptr, 0), TAVRIN_PLAYER_OK);
      EXPECT_EQ(tavrin_player_frame(player, (frameTime += 16)), TAVRIN_PLAYER_OK);
      all.insert(all.end(), left.begin(), left.end());
    }
    return all;
  }

  // Plays until a sample of value comes, at most a second of blocks.
  bool sounds(float value) {
    for (int tries = 0; tries < 375; ++tries)
      for (float sample : play(1))
        if (sample == value) return true;
    return false;
  }

  ProgramEvents events;
  TavrinPlayer* player = nullptr;
  double frameTime = 0;
};

TEST_F(ProgramAudio, RefusedProjectsFreeTheirEnginesAndAreEachToldOnceThenAGoodOneSounds) {
  const std::string deep = R"([[3,1,"value",)" + std::string(40, '[') + std::string(40, ']') + "]]";
  // More than the mixer's four slots, each refused with a thrown error after its engine was made.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"self-edge", R"([[0,1,"const"],[2,1,1,0]])"},
      {"cycle", R"([[0,1,"const"],[0,2,"const"],[2,1,2,0],[2,2,1,0]])"},
      {"bad-id", R"([[0,-1,"const"]])"},
      {"unknown-opcode", "[[99]]"},
      {"too-deep", deep},
      {"not-a-batch", R"({"nodes":1})"},
      {"not-an-instruction", "[7]"},
      {"no-opcode", "[[]]"},
      {"wrong-length", "[[0,1]]"},
      {"bad-channel", R"([[0,1,"const"],[0,2,"root"],[2,2,1,-1]])"},
  };
  const size_t from = events.count();
  for (const auto& [name, audio] : refused) {
    SCOPED_TRACE(name);
    const size_t before = events.count();
    load(name, audio);
    ASSERT_TRUE(events.waitFor(kDiagnostic, before)) << events.all();
    play(2);
    EXPECT_EQ(events.holding(kDiagnostic, before).size(), 1u) << events.all();
  }
  for (const std::string& line : events.holding(kDiagnostic, from)) {
    EXPECT_NE(line.find(R"("level":"warn")"), std::string::npos) << line;
    EXPECT_EQ(line.find("already plays"), std::string::npos) << line;
  }
  const size_t beforeGood = events.count();
  load("good", kQuarter);
  EXPECT_TRUE(sounds(0.25f)) << events.all();
  EXPECT_TRUE(events.holding(kDiagnostic, beforeGood).empty()) << events.all();
}

TEST_F(ProgramAudio, ANodesErrorIsToldOnceNamingTheNode) {
  const struct {
    const char* name;
    const char* node;
    const char* audio;
  } cases[] = {
      {"junk-region", "tavrin.region",
       R"([[0,1,"root"],[3,1,"channel",0],[0,2,"tavrin.region"],[3,2,"program",[7,7,7]],[2,1,2,0],[4,[1]],[5]])"},
      {"huge-delay", "tavrin.kernel",
       R"([[0,1,"root"],[3,1,"channel",0],[0,2,"tavrin.delay"],[3,2,"size",1e12],[2,1,2,0],[4,[1]],[5]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = events.count();
    load(c.name, c.audio);
    // The program drains its engine on frames, which its thread runs when it gets to them.
    for (int tries = 0; tries < 2000 && events.holding(c.node, before).empty(); ++tries) {
      play(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    play(20);
    const std::vector<std::string> told = events.holding(kDiagnostic, before);
    ASSERT_EQ(told.size(), 1u) << events.all();
    EXPECT_NE(told[0].find(R"("level":"warn")"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(c.node), std::string::npos) << told[0];
  }
}

}  // namespace
}  // namespace tavrin::audiojs
