// Our own player program, as the player runs it: what it answers to each message, and its state and frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlayerHarness.h"
#include "playerProgram.pack.h"

namespace tavrin::player::testing {
namespace {

// Runs the packed player program under the harness, posts the messages a host would send, and
// checks the events, saved text and pixels that come back. Each test makes its own player, so it
// begins without a project; a posted project then becomes the state that saving and rendering draw
// on. Events are told apart by their place in the harness's list, where "ready" comes first and
// later searches start behind lines already seen.
PlayerSetup ourProgram() { return {.bytecode = tavrin::packed::playerProgram()}; }

// A project is answered with "projectLoaded", then the "transport" the desktop's media controls show.
TEST(OurProgram, AnswersEachMessageWithItsEvent) {
  const struct {
    const char* name;
    const char* message;
    const char* event;
  } cases[] = {
      {"a project", R"({"kind":"project","project":{"name":"demo"}})",
       R"({"kind":"projectLoaded","name":"demo","version":1})"},
      {"a project without a name", R"({"kind":"project","project":{}})",
       R"({"kind":"projectLoaded","name":"","version":1})"},
      {"saved state", R"({"action":"load","kind":"state","state":{"name":"back"},"version":1})",
       R"({"kind":"projectLoaded","name":"back","version":1})"},
      {"a project that is not an object", R"({"kind":"project","project":[1]})",
       R"({"kind":"diagnostic","level":"warn","message":"a project must be a JSON object","version":1})"},
      {"a message that is not an object", "7",
       R"({"kind":"diagnostic","level":"warn","message":"a message must be a JSON object","version":1})"},
      {"a kind it does not know", R"({"kind":"dance"})",
       R"({"kind":"diagnostic","level":"warn","message":"a message of kind \"dance\" is not understood","version":1})"},
  };
  PlayerHarness h(ourProgram());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.events.waitFor("ready"), 0);
  // One answer for each of the 6 rows, and one more for each of the 3 that load a project, makes
  // 9; with "ready" the list must end at 10 lines.
  size_t answers = std::size(cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = h.events.lines().size();
    ASSERT_EQ(h.post(c.message), TAVRIN_PLAYER_OK);
    // Matches the end that all the expected events share, so a wrong kind of answer is found as
    // well and shown by the comparison below.
    const int at = h.events.waitFor(R"("version":1})", before);
    ASSERT_GE(at, 0);
    EXPECT_EQ(h.events.lines()[static_cast<size_t>(at)], c.event);
    if (std::string(c.event).find("projectLoaded") != std::string::npos) {
      ++answers;
      // The transport event must be the very next line. Waiting for it also keeps it out of the
      // next row, whose search would otherwise take it for the answer.
      EXPECT_EQ(h.events.waitFor(R"("kind":"transport")", static_cast<size_t>(at) + 1), at + 1);
    }
  }
  h.sync();
  std::string all;
  for (const std::string& line : h.events.lines()) all += line + "\n";
  EXPECT_EQ(h.events.lines().size(), 1 + answers) << all;
}

TEST(OurProgram, TakesTheViewQuietlyAndLeavesKeysToTheHost) {
  PlayerHarness h(ourProgram());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.events.waitFor("ready"), 0);
  ASSERT_EQ(h.post(R"({"height":360,"kind":"view","pixelRatio":1,"version":1,"visible":true,"width":640})"),
            TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.post(R"({"event":{"cursor":0,"phase":"commit","text":"a","type":"text"},"kind":"input","version":1})"),
            TAVRIN_PLAYER_OK);
  // Posted last, so its answer shows that the view and the text before it have been handled. The
  // id 3 comes back in that answer.
  ASSERT_EQ(h.post(R"({"event":{"code":"Escape","id":3,"key":"Escape","modifiers":{"alt":false,"ctrl":false,)"
                   R"("meta":false,"shift":false},"phase":"down","type":"key"},"kind":"input","version":1})"),
            TAVRIN_PLAYER_OK);
  // Starts at 1 to pass over "ready".
  const int at = h.events.waitFor("keyResult", 1);
  ASSERT_GE(at, 0);
  h.sync();
  // Neither the view nor the text said anything before the key's answer.
  EXPECT_EQ(h.events.lines(), (std::vector<std::string>{h.events.lines()[0],
                                                        R"({"id":3,"kind":"keyResult","taken":false,"version":1})"}));
}

TEST(OurProgram, DropsTextThatIsNotJsonAndSaysWhy) {
  PlayerHarness h(ourProgram());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.post("{oops"), TAVRIN_PLAYER_OK);
  // The text after the colon is the parser's own reason, which the test leaves open.
  const int at = h.events.waitFor("a message that is not JSON was dropped: ");
  ASSERT_GE(at, 0);
  EXPECT_EQ(h.events.lines()[static_cast<size_t>(at)].rfind(R"({"kind":"diagnostic","level":"warn",)", 0), 0u);
}

TEST(OurProgram, SavesNothingUntilAProjectCameAndThenSavesIt) {
  PlayerHarness h(ourProgram());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  std::string saved;
  // Captures nothing, so it converts to the plain function pointer saveState takes; the target
  // string travels through `user`.
  auto keep = [](void* user, const uint8_t* bytes, size_t length) {
    static_cast<std::string*>(user)->assign(reinterpret_cast<const char*>(bytes), length);
  };
  EXPECT_EQ(h.player->saveState(keep, &saved), TAVRIN_PLAYER_UNAVAILABLE);
  ASSERT_EQ(h.post(R"({"kind":"project","project":{"name":"kept","tempo":120}})"), TAVRIN_PLAYER_OK);
  EXPECT_EQ(h.player->saveState(keep, &saved), TAVRIN_PLAYER_OK);
  // The tempo comes back beside the name, so the project is saved whole and not only the parts the
  // events mention.
  EXPECT_EQ(saved, R"({"name":"kept","tempo":120})");
}

TEST(OurProgram, RendersTheProjectsBackgroundOrOpaqueBlack) {
  const struct {
    const char* name;
    // Null posts nothing. That row has to come first, because one player serves all the rows and a
    // project stays loaded once posted.
    const char* project;
    // The two bad backgrounds follow a good one, so black there also shows that the colour 1, 2,
    // 3, 4 of the project before is not kept.
    std::vector<uint8_t> pixel;
  } cases[] = {
      {"no project", nullptr, {0, 0, 0, 255}},
      {"a background", R"({"background":[1,2,3,4]})", {1, 2, 3, 4}},
      {"a background out of range", R"({"background":[1,2,3,256]})", {0, 0, 0, 255}},
      {"a background of three", R"({"background":[1,2,3]})", {0, 0, 0, 255}},
  };
  PlayerHarness h(ourProgram());
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.project) {
      ASSERT_EQ(h.post(std::string(R"({"kind":"project","project":)") + c.project + "}"), TAVRIN_PLAYER_OK);
    }
    // Room for 6 pixels, 24 bytes, all zero at first: opaque black is not there by chance, since
    // its alpha of 255 has to be written.
    std::vector<uint8_t> rgba(3 * 2 * 4);
    ASSERT_EQ(h.player->renderOffscreen(3, 2, 0, rgba.data(), rgba.size()), TAVRIN_PLAYER_OK);
    // Steps from pixel to pixel, so that each of the 6 is compared and not just the first.
    for (size_t i = 0; i < rgba.size(); i += 4) {
      EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + static_cast<std::ptrdiff_t>(i),
                                     rgba.begin() + static_cast<std::ptrdiff_t>(i) + 4),
                c.pixel);
    }
  }
}

}  // namespace
}  // namespace tavrin::player::testing
