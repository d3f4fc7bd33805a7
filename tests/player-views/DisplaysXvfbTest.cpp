// Listing displays on a running X server: Xvfb has one screen and, through RandR, at least one output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "views/PlayerWindow.h"

namespace tavrin::player {
namespace {

// Holds its own copy of the name, so the list does not depend on pointers handed to the callback.
struct Listed {
  uint32_t index;
  std::string name;
  double x, y, width, height, scale;
  uint32_t primary;
};

TEST(PlayerDisplaysXvfb, ListsEveryOutputPrimaryFirst) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server: run under xvfb-run";
  std::vector<Listed> listed;
  const auto collect = [](void* user, const TavrinPlayerDisplay* d) {
    // A null name becomes an empty string, which the name check below then reports as a failure
    // instead of crashing here.
    static_cast<std::vector<Listed>*>(user)->push_back(
        Listed{d->index, d->name ? d->name : "", d->x, d->y, d->width, d->height, d->scale, d->primary});
  };
  ASSERT_EQ(playerWindowPlatform()->displays(collect, &listed), TAVRIN_PLAYER_OK);
  ASSERT_FALSE(listed.empty());
  // Turns true at the first display that is not primary; a primary one after that fails. Flags 1,
  // 0, 0 pass, while 0, 1 fails at index 1. A list without a primary display passes too.
  bool seenOther = false;
  for (size_t i = 0; i < listed.size(); ++i) {
    const Listed& d = listed[i];
    EXPECT_EQ(d.index, i);
    EXPECT_FALSE(d.name.empty());
    EXPECT_GT(d.width, 0);
    EXPECT_GT(d.height, 0);
    EXPECT_EQ(d.scale, 1.0);
    if (!d.primary) seenOther = true;
    EXPECT_FALSE(d.primary && seenOther) << "a primary display after another at " << i;
  }
}

}  // namespace
}  // namespace tavrin::player
