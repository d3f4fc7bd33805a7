// Command bodies made to cost the parser more than their size: repeated keys deep inside, answered in
// time and memory that follow the body's length.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ctime>
#include <optional>
#include <string>

#include "Bodies.h"
#include "Resident.h"
#include "player/record.h"
#include "webview/Args.h"
#include "webview/Body.h"
#include "webview/StrictJson.h"

namespace tavrin::flood_test {
namespace {

using webview::Json;

size_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// Processor time of this thread, so that other work on a shared machine does not count.
double threadMillis() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void parsesInLinearCost(size_t size) {
  const std::string body = deepRepeats(size);
  const size_t before = test::residentBytes();
  const double start = threadMillis();
  auto parsed = webview::parseRememberingRepeatedKeys(body);
  const double millis = threadMillis() - start;
  const size_t grown = peakResidentBytes() - std::min(before, peakResidentBytes());
  ASSERT_TRUE(parsed.has_value());
  const double megabytes = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  EXPECT_LT(millis, 100.0 * megabytes) << body.size() << " bytes";
  EXPECT_LT(grown, 10 * body.size()) << body.size() << " bytes";

  // What the readers ask still answers: the repeat at the bottom, one on the way, and none elsewhere.
  const size_t levels = deepLevels(size);
  std::string bottom;
  for (size_t i = 0; i < levels; ++i) bottom += "/k";
  EXPECT_TRUE(parsed->repeatedKeys.contains(bottom, "a"));
  EXPECT_TRUE(parsed->repeatedKeys.contains("/k/k", "r"));
  EXPECT_FALSE(parsed->repeatedKeys.contains("/k/k", "a"));
  EXPECT_FALSE(parsed->repeatedKeys.contains("", "k"));
  EXPECT_EQ(parsed->repeatedKeys.size(), levels + 1);
}

TEST(Body, RepeatedKeysDeepInA256KilobyteBodyCostItsSize) { parsesInLinearCost(256 * 1024); }

TEST(Body, RepeatedKeysDeepInAMegabyteBodyCostItsSize) { parsesInLinearCost(1024 * 1024); }

// The positions that replace the pointers answer as the pointers did, escapes and arrays included.
TEST(Body, RepeatedKeysAreFoundByTheirObjectAndKey) {
  auto read = webview::parseRememberingRepeatedKeys(
      R"({"f/x":{"~":1,"~":2},"list":[{"p":0},{"q":1,"q":2}],"z":0,"z":1,"z":2})");
  ASSERT_TRUE(read.has_value());
  const auto& keys = read->repeatedKeys;
  EXPECT_EQ(keys.pointers(), (std::vector<std::string>{"/f~1x/~0", "/list/1/q", "/z"}));
  EXPECT_TRUE(keys.contains("/f~1x", "~"));
  EXPECT_TRUE(keys.contains("/list/1", "q"));
  EXPECT_FALSE(keys.contains("/list/0", "q"));
  EXPECT_FALSE(keys.contains("/list/0", "p"));
  EXPECT_TRUE(keys.contains("", "z"));
  EXPECT_TRUE(keys.anyIn(""));
  EXPECT_TRUE(keys.anyIn("/list/1"));
  EXPECT_FALSE(keys.anyIn("/list"));
  EXPECT_FALSE(keys.anyIn("/nowhere"));
  EXPECT_FALSE(keys.contains("not a pointer", "z"));

  // A record in an array of many is judged by its own keys only.
  auto reads = [&](size_t index, const char* key) {
    const std::vector<shell::player::record::Field> fields = {{key, true}};
    try {
      shell::player::record::read(read->value["list"][index], fields, 1, "/list/" + std::to_string(index), keys);
      return true;
    } catch (const webview::ConversionError&) {
      return false;
    }
  };
  EXPECT_FALSE(reads(1, "q"));
  EXPECT_TRUE(reads(0, "p"));
}

}  // namespace
}  // namespace tavrin::flood_test

namespace tavrin::flood_test {
namespace {

// An array of byte values as text, read straight into bytes (past the count of values a JSON body may
// hold); whatever a JSON reader would not read as whole numbers 0 to 255 is no such array.
TEST(ByteArrayText, ReadsWhatAJsonArrayOfBytesHoldsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  const Case cases[] = {
      {"[47, 97, 0, 0]", std::vector<uint8_t>{47, 97, 0, 0}},
      {" \n[ 255 ,0]\t", std::vector<uint8_t>{255, 0}},
      {"[]", std::vector<uint8_t>{}},
      {"[256]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1e2]", std::nullopt},
      {"[01]", std::nullopt},
      {"[0001]", std::nullopt},
      {"[\"7\"]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"[1]x", std::nullopt},
      {"[1", std::nullopt},
      {"{\"a\":[1]}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = webview::byteArrayText(c.text);
    EXPECT_EQ(bytes.has_value(), c.bytes.has_value()) << c.text;
    if (bytes && c.bytes) EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), *c.bytes) << c.text;
  }
  std::string large = "[";
  for (size_t i = 0; i < 300'000; ++i) large += (i ? ",7" : "7");
  large += "]";
  auto bytes = webview::byteArrayText(large);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 300'000u);
}

}  // namespace
}  // namespace tavrin::flood_test
