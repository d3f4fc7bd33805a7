// The "view" message and the host events, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "views/ViewMessages.h"

namespace tavrin::player {
namespace {

// Arguments go in as width, height, ratio and visibility, but the keys come out sorted, height
// first. Whole numbers carry no decimal point.
TEST(ViewWriters, ViewMessageHasSortedKeysAndShortestNumbers) {
  EXPECT_EQ(viewMessageJson(512, 384, 2, true),
            R"({"height":384,"kind":"view","pixelRatio":2,"version":1,"visible":true,"width":512})");
  EXPECT_EQ(viewMessageJson(400.5, 0.1, 1.25, false),
            R"({"height":0.1,"kind":"view","pixelRatio":1.25,"version":1,"visible":false,"width":400.5})");
}

TEST(ViewWriters, FrameRouteWritesNullsAndEscapesSkippedEntries) {
  // A missing reason or route becomes null, while an empty string, as in the second call, stays
  // "".
  EXPECT_EQ(frameRouteJson(std::nullopt, std::nullopt, {}),
            R"({"kind":"frameRoute","reason":null,"route":null,"skipped":[],"version":1})");
  const std::vector<FrameRouteSkip> skipped = {{"dma\"buf", "no \\ device\n"}, {"shm", std::string_view("a\x01\tb", 4)}};
  EXPECT_EQ(frameRouteJson("copy", "", skipped),
            R"({"kind":"frameRoute","reason":"","route":"copy","skipped":[)"
            R"({"reason":"no \\ device\n","route":"dma\"buf"},{"reason":"a\u0001\tb","route":"shm"}],"version":1})");
}

TEST(ViewWriters, MenuSelectedQuotesTheId) {
  EXPECT_EQ(menuSelectedJson("file.\"open\""), R"({"id":"file.\"open\"","kind":"menuSelected","version":1})");
}

}  // namespace
}  // namespace tavrin::player
