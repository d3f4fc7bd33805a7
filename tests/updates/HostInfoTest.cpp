/*
 * Checks what the application reports about itself and the machine it runs on. Tables of cases
 * drive the functions that judge the updater configuration, the memory text and the product name.
 * The two commands go through the dispatcher with a reply that stores its JSON: host information
 * must answer during the dispatch, while device information must hand over a task and answer when
 * that task runs. Fixture files and a changed processor affinity stand in for different machines.
 */
#include <gtest/gtest.h>

#include "context/Config.h"
#include "dispatcher.h"
#include "host_info.h"
#include "support/Workbench.h"
#include "updates.h"

namespace tavrin::updates_test {
namespace {

using webview::Json;
namespace device = shell::device;

// The list must be an array, sit under an object named updater and hold at least one element. What
// the elements are does not matter, so even a null entry counts.
TEST(HasEndpoints, OnlyANonEmptyEndpointListUnderAnUpdaterObjectCounts) {
  struct Case {
    const char* name;
    Json plugins;
    bool expected;
  };
  const Case cases[] = {
      {"empty endpoint list", {{"updater", {{"endpoints", Json::array()}}}}, false},
      {"one endpoint", {{"updater", {{"endpoints", Json::array({"x"})}}}}, true},
      {"endpoints not a list", {{"updater", {{"endpoints", "x"}}}}, false},
      {"updater entry a list", {{"updater", Json::array()}}, false},
      {"no updater entry", {{"fs", {{"endpoints", Json::array({"x"})}}}}, false},
      {"no endpoints member", {{"updater", {{"pubkey", "k"}}}}, false},
      {"empty configuration", Json::object(), false},
      {"elements are not examined", {{"updater", {{"endpoints", Json::array({nullptr})}}}}, true},
      {"the shipped configuration", context::appConfig().plugins, true},
  };
  // The case name is printed on failure, since the line number is the same for every row.
  for (const auto& c : cases) EXPECT_EQ(shell::updates::has_endpoints(c.plugins), c.expected) << c.name;
}

TEST(HostInfo, TheCommandAnswersByteForByteWithTheConfiguredVersionAndUpdater) {
  std::string text;
  auto link = std::make_shared<webview::WebviewLink>();
  webview::Invoke call{"desktop_host_info", Json::object(), {}, link, nullptr,
                       webview::Reply([&](webview::ReplyKind kind, std::string json) {
                         EXPECT_EQ(kind, webview::ReplyKind::Ok);
                         text = std::move(json);
                       }),
                       {}};
  // The scheduler argument fails the test if it is called, so the reply has to arrive before
  // dispatch returns.
  ASSERT_TRUE(shell::dispatcher::dispatch(call, [](webview::Task) { FAIL() << "host information is synchronous"; }));
  // Comparing the text rather than parsed JSON also fixes the key order, the lack of blanks and
  // the explicit null for the variant.
  EXPECT_EQ(text,
            R"({"appVersion":"1.0.1-nightly.202611270347","arch":"x64","channel":"nightly","os":"linux",)"
            R"("updatesConfigured":true,"variant":null})");
}

TEST(HostInfo, VariantStaysNullAndUpdatesFollowTheConfiguration) {
  // The version and plugins are passed in, so this does not depend on the shipped configuration.
  // The channel stays nightly for a plain 2.0.0, so it is not read from the version text.
  auto info = shell::host::host_info("2.0.0", Json{{"updater", {{"endpoints", Json::array()}}}});
  EXPECT_EQ(info.dump(), R"({"appVersion":"2.0.0","arch":"x64","channel":"nightly","os":"linux",)"
                         R"("updatesConfigured":false,"variant":null})");
}

// A line that cannot be read, such as one in MB or with a lone plus, is passed over for a later
// one. A readable zero ends the search with no answer, even though a good line follows.
TEST(DeviceInfo, MemTotalRules) {
  struct Case {
    const char* name;
    std::string meminfo;
    std::optional<uint64_t> expected;
  };
  // A kB value is multiplied by 1024: 16315584 becomes 16707158016. At 2^54 kB the product is
  // 2^64, one more than 64 bits can hold, while 2^54 - 1 still fits as 2^64 - 1024.
  const Case cases[] = {
      {"seven blanks then kB", "MemTotal:       16315584 kB\nMemFree: 1 kB\n", 16707158016ull},
      {"a line in MB is skipped for a later kB line", "MemTotal: 16 MB\nMemTotal: 2048 kB\n", 2097152},
      {"zero kB is left out", "MemTotal: 0 kB\nMemTotal: 2048 kB\n", std::nullopt},
      {"a leading plus", "MemTotal: +5\n", 5},
      {"a lone plus is skipped", "MemTotal: +\nMemTotal: 7 kB\n", 7168},
      {"a minus is skipped", "MemTotal: -5 kB\n", std::nullopt},
      {"2^54 kB does not fit", "MemTotal: 18014398509481984 kB\n", std::nullopt},
      {"just under 2^54 kB fits", "MemTotal: 18014398509481983 kB\n", 18446744073709550592ull},
      {"more than 64 bits", "MemTotal: 18446744073709551616\n", std::nullopt},
      {"carriage returns before line feeds", "MemFree: 1 kB\r\nMemTotal: 1024 kB\r\n", 1048576},
      {"no unit means bytes", "MemTotal: 4096\n", 4096},
      {"further words are ignored", "MemTotal: 2 kB extra words\n", 2048},
      {"a tab separates words", "MemTotal:\t3\tkB\n", 3072},
      {"the key must begin the line", " MemTotal: 2 kB\nMemtotal: 3 kB\n", std::nullopt},
      {"digits only", "MemTotal: 12a kB\nMemTotal: 1_0 kB\n", std::nullopt},
      {"no MemTotal line", "MemFree: 1 kB\n", std::nullopt},
      {"no final line feed", "MemTotal: 9 kB", 9216},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device::memory_bytes(c.meminfo), c.expected) << c.name;
}

TEST(DeviceInfo, ProductNamesAreCleaned) {
  std::string twoHundred;
  // Both letters take two bytes in UTF-8, so the input is 400 bytes and the expected result 256. A
  // limit counted in bytes would keep only 64 characters and fail the comparison.
  for (int i = 0; i < 200; ++i) twoHundred += (i % 2 == 0) ? "é" : "ж";
  std::string first128;
  for (int i = 0; i < 128; ++i) first128 += (i % 2 == 0) ? "é" : "ж";
  // The 128th character is a blank, which the end trim then drops.
  std::string blankAt128 = std::string(127, 'x') + " " + "tail";
  struct Case {
    const char* name;
    std::string product;
    std::optional<std::string> expected;
  };
  // Rows with NULs give an explicit length, because a plain literal would end at the first one.
  // Placeholders are compared after trimming, without regard to ASCII case, and against the whole
  // name: "Default string" is dropped but "Default string 2" stays.
  const Case cases[] = {
      {"two blanks, a placeholder in mixed case and a line feed", "  To Be Filled By O.E.M.\n", std::nullopt},
      {"a plain name and a line feed", "Tower 7000\n", "Tower 7000"},
      {"200 two-byte characters keep their first 128", twoHundred, first128},
      {"a blank at the cut is trimmed", blankAt128, std::string(127, 'x')},
      {"a NUL inside is removed", std::string("Tower\0 7000\n", 12), "Tower 7000"},
      {"only NULs and blanks", std::string("\0 \t\0\n", 5), std::nullopt},
      {"Unicode blanks are trimmed", "\u00a0\u3000Box\u2003\n", "Box"},
      {"each placeholder, in any ASCII case", "SYSTEM PRODUCT NAME", std::nullopt},
      {"not applicable", "Not Applicable", std::nullopt},
      {"default string", "default STRING\r\n", std::nullopt},
      {"a placeholder inside a longer name stays", "Default string 2", "Default string 2"},
      {"empty", "", std::nullopt},
      {"not UTF-8", "Box\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device::clean_model(c.product), c.expected) << c.name;
}

TEST(DeviceInfo, FixtureFilesDriveTheAnswerAndMissingOnesAreLeftOut) {
  Workbench bench;
  writeFile(bench.path("meminfo"), "MemTotal:       16315584 kB\n");
  writeFile(bench.path("product_name"), "Tower 7000\n");
  // Stands for a processor count that cannot be determined, which drops the key from the answer.
  auto none = [] { return std::optional<uint64_t>(); };

  device::Sources all{bench.path("meminfo"), bench.path("product_name"), [] { return std::optional<uint64_t>(6); }};
  EXPECT_EQ(device::read_device_info(all).dump(),
            R"({"logicalCoreCount":6,"memoryBytes":16707158016,"model":"Tower 7000"})");

  // An unreadable source removes its key and leaves the others alone, unlike the variant in the
  // host information, which is written as null.
  device::Sources noModel{bench.path("meminfo"), bench.path("missing"), none};
  EXPECT_EQ(device::read_device_info(noModel).dump(), R"({"memoryBytes":16707158016})");

  // With every source failing the answer is still a valid, empty object rather than an error.
  device::Sources nothing{bench.path("missing"), bench.path("missing"), none};
  EXPECT_EQ(device::read_device_info(nothing).dump(), "{}");
}

TEST(DeviceInfo, TheProcessorCountIsTheAffinityMaskNotTheMachine) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  int first = -1;
  // Processor 0 may lie outside the allowed set, so the first permitted one is looked up. With a
  // mask of processors 2 and 3 this gives 2, and the counts expected below are 1 and then 2.
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &original)) first = cpu;
  }
  ASSERT_GE(first, 0);
  // Pinned to one processor on a thread of its own, so that no other thread of the test is affected.
  std::optional<uint64_t> pinned;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // If pinning is refused, `pinned` stays empty and the check after the join fails, so a full
    // count is never mistaken for the pinned one.
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = device::available_processors();
  }).join();
  EXPECT_EQ(pinned, std::optional<uint64_t>(1));
  // A pid of 0 changes only the calling thread, so this thread still has its original mask, and
  // the count must match it.
  EXPECT_EQ(device::available_processors(), std::optional<uint64_t>(CPU_COUNT(&original)));
}

TEST(DeviceInfo, TheCommandRunsAsATaskAndAnswersTheMachine) {
  std::string text;
  std::vector<webview::Task> tasks;
  auto link = std::make_shared<webview::WebviewLink>();
  webview::Invoke call{"desktop_device_info", Json::object(), {}, link, nullptr,
                       webview::Reply([&](webview::ReplyKind kind, std::string json) {
                         EXPECT_EQ(kind, webview::ReplyKind::Ok);
                         text = std::move(json);
                       }),
                       {}};
  // The task is kept instead of run, which lets the test observe the state between the dispatch
  // and the answer.
  ASSERT_TRUE(shell::dispatcher::dispatch(call, [&](webview::Task task) { tasks.push_back(std::move(task)); }));
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(tasks.size(), 1u);
  // Running the task here on the test's own thread means the reply has filled `text` by the time
  // it is parsed.
  tasks.front()();
  auto answer = Json::parse(text);
  ASSERT_TRUE(answer.contains("logicalCoreCount"));
  // Both counts are taken on this thread and so under the same affinity mask, which makes them
  // comparable on a restricted machine too.
  EXPECT_EQ(answer["logicalCoreCount"].get<uint64_t>(), device::available_processors().value());
  // Linux always has a MemTotal line.
  ASSERT_TRUE(answer.contains("memoryBytes"));
  EXPECT_GT(answer["memoryBytes"].get<uint64_t>(), 0u);
}

}  // namespace
}  // namespace tavrin::updates_test
