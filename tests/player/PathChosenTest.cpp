// The "pathChosen" message as the player program receives it: no path and an empty path both read as null.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/PlayerEvents.h"

namespace tavrin::player {
namespace {

TEST(PathChosen, AnEmptyOrMissingPathIsWrittenAsNull) {
  struct Row {
    const char* what;
    const char* requestId;
    std::optional<std::string> path;
    const char* line;
  };
  const Row rows[] = {
      {"no path", "r1", std::nullopt, R"({"kind":"pathChosen","path":null,"requestId":"r1","version":1})"},
      {"empty path", "r1", std::string(), R"({"kind":"pathChosen","path":null,"requestId":"r1","version":1})"},
      {"empty path and id", "", std::string(), R"({"kind":"pathChosen","path":null,"requestId":"","version":1})"},
      {"root", "r2", std::string("/"), R"({"kind":"pathChosen","path":"/","requestId":"r2","version":1})"},
      {"escaped path", "r\\3", std::string("/home/\xC3\xA9/a \"b\"\n"),
       R"({"kind":"pathChosen","path":"/home/)" "\xC3\xA9" R"(/a \"b\"\n","requestId":"r\\3","version":1})"},
  };
  for (const auto& row : rows) EXPECT_EQ(pathChosenJson(row.requestId, row.path), row.line) << row.what;
}

}  // namespace
}  // namespace tavrin::player
