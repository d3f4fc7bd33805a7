/*
 * Replays the stored inputs of four fuzz targets through the targets' bodies, reading each file of
 * a target's directory whole. What a body returns is ignored, so a seed passes when its body comes
 * back; the test compares only how many files ran.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/DisplayFuzz.h"

namespace {

// Every seed of a fuzz target runs through the target's body; a broken invariant aborts the test.
std::size_t replayCorpus(const char* target, int (*body)(const std::uint8_t*, std::size_t)) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TAVRIN_DISPLAY_FUZZ_DIR) / target)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  return count;
}

}  // namespace

TEST(DisplayFuzzCorpus, SeedsReplayCleanly) {
  namespace fuzz = tavrin::player::display::fuzz;
  // The count must be above 0, so an empty directory cannot pass for a good replay.
  EXPECT_GT(replayCorpus("descr_json", fuzz::descriptionJson), 0u);
  EXPECT_GT(replayCorpus("descr_path_data", fuzz::pathData), 0u);
  EXPECT_GT(replayCorpus("descr_path_style", fuzz::pathStyle), 0u);
  EXPECT_GT(replayCorpus("para_description", fuzz::paragraphDescription), 0u);
}
