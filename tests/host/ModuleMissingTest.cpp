// The executable's entry-point table where its player module is missing: every call is refused, and the
// start says why.
#include <gtest/gtest.h>

#include <string>

#include "player/fallback.h"
#include "player/ffi.h"
#include "player/module.h"

namespace tavrin::host_test {
namespace {

namespace ffi = shell::player::ffi;
namespace module = shell::player::module;

// This test's folder holds no module: the executable's table then refuses every call and the start says why.
TEST(PlayerModuleMissing, TheStartFailsForTheLibraryAndEveryCallIsRefused) {
  const ffi::EntryPoints& table = ffi::player_entry_points();
  ASSERT_NE(table.load, nullptr);
  auto error = table.load();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(module::in_library_folder()), std::string::npos) << *error;
  EXPECT_TRUE(module::in_library_folder().ends_with("/lib/tavrin/libtavrin-player.so")) << module::in_library_folder();

  auto failure = shell::player::fallback::check_libraries(false, table);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason, shell::player::fallback::Reason::Library);
  EXPECT_EQ(failure->message, shell::player::fallback::kLibraryNotLoaded + *error);
  // A forced failure keeps its own text.
  EXPECT_EQ(shell::player::fallback::check_libraries(true, table)->message,
            shell::player::fallback::kForcedLibraryFailure);

  uint64_t now = 0;
  EXPECT_EQ(table.clock_ns(&now), TAVRIN_PLAYER_UNAVAILABLE);
  TavrinPlayer* player = nullptr;
  EXPECT_EQ(table.create(nullptr, &player), TAVRIN_PLAYER_UNAVAILABLE);
  EXPECT_FALSE(table.program().empty());
}

}  // namespace
}  // namespace tavrin::host_test
