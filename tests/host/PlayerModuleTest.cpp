// The player library as the module the executable loads on first use: its entry points, and why a module
// cannot be used.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "TestPaths.h"
#include "player/ffi.h"
#include "player/module.h"

namespace tavrin::host_test {
namespace {

namespace ffi = shell::player::ffi;
namespace module = shell::player::module;

// Follows a loaded module from its table to real calls that need no player, so it shows that the
// entries are not only bound but lead to working code.
TEST(PlayerModule, TheBuiltModuleAnswersThroughEveryEntryPoint) {
  const std::string path = test::testPath(TAVRIN_PLAYER_MODULE);
  auto loaded = module::load(path);
  // This must stop the test on failure: the result then holds the error text, and reading a table
  // from it on the next line would throw.
  ASSERT_TRUE(std::holds_alternative<ffi::EntryPoints>(loaded)) << std::get<std::string>(loaded);
  const auto& table = std::get<ffi::EntryPoints>(loaded);
#define TAVRIN_EXPECT_BOUND(name) EXPECT_NE(table.name, nullptr) << #name;
  // The list macro applies the check to each entry point it names, so one added to the list is
  // covered without a change here.
  TAVRIN_PLAYER_ENTRY_POINTS(TAVRIN_EXPECT_BOUND)
#undef TAVRIN_EXPECT_BOUND
  EXPECT_EQ(table.program, nullptr);
  // A module loaded directly has nothing further to load, so this stays null, unlike in the
  // executable's own table.
  EXPECT_EQ(table.load, nullptr);

  // Calls that need no player reach the module's own checks and clock.
  auto before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  uint64_t now = 0;
  ASSERT_EQ(table.clock_ns(&now), TAVRIN_PLAYER_OK);
  auto after = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  // The module's time lies between two readings of the steady clock in nanoseconds, so both count
  // from the same start and can be compared directly.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  std::array<uint8_t, 64> pattern{};
  // One byte short of 64 is refused; the full 64 are accepted and come back no longer all zero.
  EXPECT_EQ(table.frame_probe(pattern.data(), 63), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(table.frame_probe(pattern.data(), pattern.size()), TAVRIN_PLAYER_OK);
  EXPECT_NE(pattern, (std::array<uint8_t, 64>{}));
  TavrinPlayer* player = nullptr;
  EXPECT_EQ(table.create(nullptr, &player), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(player, nullptr);

  // A second load gives the same module.
  auto again = module::load(path);
  ASSERT_TRUE(std::holds_alternative<ffi::EntryPoints>(again));
  // Equal function addresses mean that the second load found the module already in the process and
  // did not map another copy.
  EXPECT_EQ(std::get<ffi::EntryPoints>(again).create, table.create);
}

// The executable carries the module's bytes rather than a file beside it.
TEST(PlayerModule, TheModulesBytesLoadAsItsFileDoesAndBadBytesAreRefused) {
  std::ifstream file(test::testPath(TAVRIN_PLAYER_MODULE), std::ios::binary);
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(file), {}};
  // A file that could not be opened would read as an empty image, so this stops the test before
  // that is mistaken for a refusal by the loader.
  ASSERT_GT(image.size(), 4096u);
  auto loaded = module::load_image(image);
  ASSERT_TRUE(std::holds_alternative<ffi::EntryPoints>(loaded)) << std::get<std::string>(loaded);
  uint64_t now = 0;
  EXPECT_EQ(std::get<ffi::EntryPoints>(loaded).clock_ns(&now), TAVRIN_PLAYER_OK);
  EXPECT_GT(now, 0u);

  const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'E', 'L', 'F'};
  // Neither seven bytes of text nor no bytes at all may end in a table: both must give an error
  // that says something.
  for (const auto& [name, bytes] : {std::pair{"not a shared object", text},
                                    std::pair{"empty", std::vector<uint8_t>{}}}) {
    SCOPED_TRACE(name);
    auto refused = module::load_image(bytes);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_FALSE(std::get<std::string>(refused).empty());
  }
}

// The three cases fail at different steps: finding the file, reading it as a library, and looking
// up the entry points in a library that did load.
TEST(PlayerModule, SaysWhyAModuleCannotBeUsed) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // a part of the error
  };
  // Serves both as the path to load and as the beginning of the expected error, which has to name
  // the file.
  const std::string absent = test::testPath("no-such-module.so");
  const std::vector<Case> cases = {
      {"no such file", absent, absent + ": cannot open shared object file"},
      {"not a shared object", test::testPath(TAVRIN_PLAYER_MODULE_SOURCE), "invalid ELF header"},
      {"a library without the entry points", "libm.so.6", "libm.so.6 has no entry point tavrin_player_create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = module::load(c.path);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
    EXPECT_NE(std::get<std::string>(loaded).find(c.error), std::string::npos) << std::get<std::string>(loaded);
  }
}

}  // namespace
}  // namespace tavrin::host_test
