#pragma once
// The entries of a JS-visible binding, as the bounds program lists them from the binding's own object, each
// grown until the time limit ends its call (see PlayerBounds.h): a method added to the binding later is
// covered at once, and fails, named, until the program has a recipe for it or calls its cost fixed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlayerBounds.h"

namespace tavrin::player::testing {

inline void expectEveryEntryBounded(const std::string& area) {
  std::vector<std::string> entries;
  {
    BoundsPlayer player;
    ASSERT_TRUE(player.ready()) << ::testing::PrintToString(player.events.lines());
    const size_t from = player.events.lines().size();
    ASSERT_EQ(player.post({{"do", "entries"}, {"area", area}}), TAVRIN_PLAYER_OK);
    const nlohmann::json listed = player.answer("entries", from);
    ASSERT_EQ(listed["kind"], "done") << listed.dump();
    entries = listed["entries"].get<std::vector<std::string>>();
  }
  ASSERT_FALSE(entries.empty()) << "the binding lists no entries";
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    expectEntryBounded(area, entry);
  }
}

}  // namespace tavrin::player::testing
