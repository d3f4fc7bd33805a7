#include <gtest/gtest.h>

#include "ParagraphTestSupport.h"
#include "display/Paragraph.h"
#include "display/PlayerFonts.h"
#include "TestPaths.h"

// For the sanitizer build: Pango loads the machine's fontconfig once, in a thread of its own, whatever font
// map is made, and fontconfig keeps a few hundred bytes of that load for the life of the process. Full
// malloc stacks let the one suppression name that load and nothing else.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:FcInitLoadConfigAndFonts\n"; }

namespace display = tavrin::player::display;
using display::testing::readFileBytes;

namespace {

const std::string kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";

// The unwrapped width of a one-run paragraph naming these families.
float widthWith(display::PlayerFonts& fonts, const std::string& families) {
  display::ParagraphCache cache(fonts);
  std::string error;
  const auto metrics = cache.measure(
      R"({"runs":[{"text":"Hamburgefonstiv 0123","fontSize":20,"fontFamilies":[)" + families + "]}]}", 1e6f, error);
  EXPECT_EQ(error, "");
  return metrics.maxIntrinsicWidth;
}

}  // namespace

TEST(PlayerFonts, StartsWithTheFallbackAloneAndSeesNoMachineFont) {
  display::PlayerFonts fonts;
  EXPECT_EQ(fonts.count(), 1u);
  const float fallback = widthWith(fonts, "");
  EXPECT_GT(fallback, 0);
  EXPECT_EQ(widthWith(fonts, R"("Tavrin Fallback")"), fallback);
  // Installed on this machine, and still not seen: the run draws with the fallback.
  EXPECT_EQ(widthWith(fonts, R"("DejaVu Serif")"), fallback);
  EXPECT_EQ(widthWith(fonts, R"("DejaVu Sans Mono","sans-serif","monospace")"), fallback);
  EXPECT_EQ(widthWith(fonts, R"("DejaVu Sans")"), fallback) << "the fallback is known by its own name only";
}

TEST(PlayerFonts, AddedFacesAliasesAndClear) {
  display::PlayerFonts fonts;
  const float fallback = widthWith(fonts, "");
  const std::vector<char> serif = readFileBytes(kDejaVuDir + "DejaVuSerif.ttf");
  ASSERT_FALSE(serif.empty());

  // Under an alias the face answers to that name only.
  EXPECT_EQ(fonts.add(serif.data(), serif.size(), "Heading"), std::vector<std::string>{"DejaVu Serif"});
  EXPECT_EQ(fonts.count(), 2u);
  const float heading = widthWith(fonts, R"("Heading")");
  EXPECT_NE(heading, fallback);
  EXPECT_EQ(widthWith(fonts, R"("DejaVu Serif")"), fallback);

  // Under its own name once added without an alias; the caller's buffer may go away.
  {
    std::vector<char> copy = serif;
    EXPECT_EQ(fonts.add(copy.data(), copy.size(), ""), std::vector<std::string>{"DejaVu Serif"});
  }
  EXPECT_EQ(widthWith(fonts, R"("DejaVu Serif")"), heading);
  EXPECT_EQ(fonts.count(), 3u);

  // Bytes that are no font add nothing.
  const std::string junk = "definitely not a font file";
  EXPECT_TRUE(fonts.add(junk.data(), junk.size(), "").empty());
  EXPECT_TRUE(fonts.add(nullptr, 0, "Heading").empty());
  EXPECT_EQ(fonts.count(), 3u);

  fonts.clear();
  EXPECT_EQ(fonts.count(), 1u);
  EXPECT_EQ(widthWith(fonts, R"("Heading")"), fallback);
  EXPECT_EQ(widthWith(fonts, R"("DejaVu Serif")"), fallback);
}

TEST(PlayerFonts, ACollectionAddsEachFace) {
  const std::string collection = display::testing::temporaryPath("three.ttc");
  int status = 0;
  const std::string output = display::testing::runCommand(
      std::string(TAVRIN_PYTHON3) + " " + tavrin::test::testPath(TAVRIN_MAKE_TTC) + " " + collection + " " +
          kDejaVuDir + "DejaVuSans.ttf " + kDejaVuDir + "DejaVuSans-Bold.ttf " + kDejaVuDir +
          "DejaVuSerif.ttf 2>&1",
      &status);
  ASSERT_EQ(status, 0) << "python3-fonttools could not build the collection: " << output;
  const std::vector<char> bytes = readFileBytes(collection);
  std::filesystem::remove(collection);

  display::PlayerFonts fonts;
  EXPECT_EQ(fonts.add(bytes.data(), bytes.size(), ""),
            (std::vector<std::string>{"DejaVu Sans", "DejaVu Sans", "DejaVu Serif"}));
  EXPECT_EQ(fonts.count(), 4u);
  // Bold and regular of one family: the weight picks the face.
  EXPECT_NE(widthWith(fonts, R"("DejaVu Sans")"), widthWith(fonts, R"("DejaVu Serif")"));
  display::ParagraphCache cache(fonts);
  std::string error;
  const float regular = cache.measure(R"({"runs":[{"text":"Wide words","fontFamilies":["DejaVu Sans"]}]})", 1e6f, error).maxIntrinsicWidth;
  const float bold = cache.measure(R"({"runs":[{"text":"Wide words","fontFamilies":["DejaVu Sans"],"fontWeight":700}]})", 1e6f, error).maxIntrinsicWidth;
  EXPECT_GT(bold, regular);

  fonts.clear();
  EXPECT_EQ(fonts.count(), 1u);
}
