// What one crash-report listing may cost, however many and however large the records on disk are.
#include <gtest/gtest.h>

#include <filesystem>

#include "crash_reports.h"
#include "input_limits.h"
#include "support.h"

namespace tavrin::selftest_test {
namespace {

namespace crash = shell::crash_reports;

std::string recordName(size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "%013zu-%016zx.json", 1781234567890 + i, i);
  return name;
}

// Each row fills a crash folder, lists it, and says what the listing must hold: how many records, how
// many with their texts, what was cut and why, and how much text in all.
TEST(CrashListBounds, AListingHoldsTheNewestRecordsWithinItsBytesAndSaysWhatItCut) {
  const std::string mebibyte(limits::kMaxCrashRecordBytes, 'x');
  struct Case {
    const char* name;
    size_t records;
    std::string text;  // of each record
    size_t listed;
    size_t withText;   // the newest ones
    std::string_view cut;
  };
  const Case cases[] = {
      {"a few small records", 5, "{}", 5, 5, {}},
      {"two hundred records of 1 MiB", 200, mebibyte, limits::kMaxCrashListRecords,
       limits::kMaxCrashListBytes / limits::kMaxCrashRecordBytes, limits::kCrashListFull},
      {"records one byte past 1 MiB", 3, mebibyte + "x", 3, 0, limits::kCrashRecordTooLarge},
      {"many small records", 150, "{}", limits::kMaxCrashListRecords, limits::kMaxCrashListRecords, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateFolder home;
    const auto folder = home.path() / "crash-reports";
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < c.records; ++i) putFile(folder / recordName(i), c.text);

    auto result = crash::list(folder);
    ASSERT_TRUE(std::holds_alternative<std::vector<crash::CrashReportFile>>(result));
    const auto& files = std::get<std::vector<crash::CrashReportFile>>(result);
    ASSERT_EQ(files.size(), c.listed);
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& file = files[i];
      // Oldest first, and the newest of the folder listed.
      EXPECT_EQ(file.name, recordName(c.records - c.listed + i));
      const bool kept = i >= files.size() - c.withText;
      EXPECT_EQ(file.text.empty(), !kept) << file.name;
      if (kept) {
        EXPECT_EQ(file.text, c.text);
        EXPECT_FALSE(file.cut) << file.name;
      } else {
        EXPECT_EQ(file.cut, std::optional<std::string_view>(c.cut)) << file.name;
      }
      total += file.text.size();
    }
    EXPECT_LE(total, limits::kMaxCrashListBytes);
    EXPECT_EQ(files.front().olderLeftOut, c.records - c.listed);
  }
}

}  // namespace
}  // namespace tavrin::selftest_test
