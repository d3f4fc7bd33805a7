// Listing displays when no X server can be reached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "views/PlayerWindow.h"

namespace tavrin::player {
namespace {

// Removes DISPLAY for the life of the object and then puts it back, so that later tests in the
// process see the environment unchanged.
class WithoutDisplay {
 public:
  WithoutDisplay() {
    // Copied before unsetenv, which may invalidate the pointer. The optional keeps a variable that
    // was unset apart from one that was empty: the first stays unset, the second is restored as
    // empty.
    if (const char* display = std::getenv("DISPLAY")) saved_ = display;
    unsetenv("DISPLAY");
  }
  ~WithoutDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PlayerDisplays, NoXServerAnswersFailedWithoutCallingBack) {
  const PlayerWindowPlatform* platform = playerWindowPlatform();
  ASSERT_NE(platform, nullptr);
  WithoutDisplay noDisplay;
  int calls = 0;
  EXPECT_EQ(platform->displays([](void* user, const TavrinPlayerDisplay*) { ++*static_cast<int*>(user); }, &calls),
            TAVRIN_PLAYER_FAILED);
  EXPECT_EQ(calls, 0);
}

TEST(PlayerDisplays, NoXServerOpensNoWindow) {
  WithoutDisplay noDisplay;
  std::unique_ptr<PlayerWindow> window;
  // A failed open must also leave the caller's pointer null.
  EXPECT_EQ(playerWindowPlatform()->open(PlayerWindowOptions{}, PlayerWindowHost{}, window), TAVRIN_PLAYER_FAILED);
  EXPECT_EQ(window, nullptr);
}

}  // namespace
}  // namespace tavrin::player
