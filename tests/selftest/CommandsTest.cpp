// The self-test commands and the report, in a process with no self-test requested.
#include <gtest/gtest.h>
#include <unistd.h>

#include "crash_reports.h"
#include "self_test/commands.h"
#include "self_test/report.h"
#include "support.h"

namespace tavrin::selftest_test {
namespace {

namespace self_test = shell::self_test;
using self_test::CheckResult;
using webview::Json;

// Exercises the self-test commands through hand-built Invoke objects, and the helpers for check
// lists, progress steps and reports by direct calls. For a command, callCommand passes in a Reply
// whose callback fills an Answered, and the test then compares that record with a table row. The
// report tests go from the exact text, through the exit code, to the file on disk and its log. The
// process environment is shared by these tests, so one that changes it must put it back.
struct Answered {
  bool answered = false;
  bool ok = false;
  Json value;
};

// Calls a command directly, as the dispatcher would once the arguments were read.
Answered callCommand(void (*command)(webview::Invoke&), Json body = Json::object()) {
  // Shared with the reply callback, so the record stays valid even if the command keeps the Reply
  // after this function has returned.
  auto answer = std::make_shared<Answered>();
  webview::Invoke call{"command", std::move(body), {}, std::make_shared<webview::WebviewLink>(), nullptr,
                       webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                         answer->answered = true;
                         answer->ok = kind == webview::ReplyKind::Ok;
                         // parse throws on text that is not JSON, so a reply must be a complete
                         // JSON value, be it a bare false or null.
                         answer->value = Json::parse(json);
                       }),
                       {}};
  command(call);
  // Copied as soon as the command returns: a reply sent later from elsewhere would leave answered
  // false in the copy.
  return *answer;
}

TEST(SelfTestCommands, WithoutARequestTheyAnswerFalseNullOrTheRefusal) {
  // Set on purpose: self_test_checks must still answer null below, since a list of checks alone
  // does not count as a request.
  setenv("TAVRIN_DESKTOP_SELF_TEST_CHECKS", "a,b", 1);
  struct Case {
    const char* name;
    void (*command)(webview::Invoke&);
    Json body;
    bool ok;
    Json answer;
  } cases[] = {
      {"self_test_requested", self_test::self_test_requested, Json::object(), true, false},
      {"self_test_update_requested", self_test::self_test_update_requested, Json::object(), true, false},
      {"self_test_checks", self_test::self_test_checks, Json::object(), true, nullptr},
      {"self_test_progress", self_test::self_test_progress, Json{{"step", "x"}}, false, "the self-test was not requested"},
      {"self_test_media_tap", self_test::self_test_media_tap, Json::object(), false, "the self-test was not requested"},
      {"self_test_report", self_test::self_test_report, Json{{"results", Json::array()}}, false,
       "the self-test was not requested"},
      {"spout_self_test", self_test::spout_self_test, Json{{"action", "x"}}, false, "the self-test was not requested"},
      {"syphon_self_test", self_test::syphon_self_test, Json{{"action", "x"}}, false, "the self-test was not requested"},
      {"crash_reports_self_test", shell::crash_reports::crash_reports_self_test, Json::object(), false,
       "the self-test was not requested"},
  };
  for (const auto& c : cases) {
    auto answer = callCommand(c.command, c.body);
    // An unanswered command would also fail one of the next two comparisons, as its record holds
    // ok false and a null value; this line names the real cause.
    EXPECT_TRUE(answer.answered) << c.name;
    EXPECT_EQ(answer.ok, c.ok) << c.name;
    EXPECT_EQ(answer.value, c.answer) << c.name;
  }
  // Later tests in the same process must not see the list.
  unsetenv("TAVRIN_DESKTOP_SELF_TEST_CHECKS");
}

// The name contains a blank. No crash folder is prepared, so the text of the refusal is what shows
// which check answered.
TEST(SelfTestCommands, CrashReportDeletionRefusesABadNameBeforeLookingForTheFolder) {
  auto answer = callCommand(shell::crash_reports::crash_reports_delete, Json{{"name", "a b.json"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, std::string(shell::crash_reports::kBadName));
}

// Order and duplicates are kept: " a, ,b , a " splits into four pieces, the blank one goes, and a,
// b, a remain. When no piece is left the result is nullopt, not an empty list. Blanks inside a
// piece stay.
TEST(SelfTestChecks, CommaSeparatedTrimmedWithEmptyPiecesDropped) {
  using List = std::vector<std::string>;
  struct Case {
    const char* value;
    std::optional<List> checks;
  } cases[] = {
      {" a, ,b , a ", List{"a", "b", "a"}},
      {" , ,", std::nullopt},
      {"", std::nullopt},
      {"one", List{"one"}},
      {"a,,b,", List{"a", "b"}},
      // Unicode white space counts: a no-break space, an ideographic space, a tab.
      {"\xc2\xa0x\xe3\x80\x80,\ty", List{"x", "y"}},
      {"in side", List{"in side"}},
  };
  for (const auto& c : cases) EXPECT_EQ(self_test::checks_from(c.value), c.checks) << c.value;
}

TEST(SelfTestProgress, StepsAreCutTo200CharactersAndControlsBecomeBlanks) {
  EXPECT_EQ(self_test::clean_step(std::string(250, 's')), std::string(200, 's'));
  // The literal is split after \x7f because a hex escape would otherwise take the d as another
  // digit. Tab, newline and delete each become one blank.
  EXPECT_EQ(self_test::clean_step("a\tb\nc\x7f" "d"), "a b c d");
  // C1 controls (U+0080 to U+009F) too; other letters stay, counted once each.
  EXPECT_EQ(self_test::clean_step("x\xc2\x85y\xc2\xa0z"), "x y\xc2\xa0z");
  std::string letters;
  for (int i = 0; i < 250; ++i) letters += "\xe2\x82\xac";  // €
  // The limit counts characters, not bytes: each € takes three bytes in UTF-8, so 200 of them fill
  // 600 of the 750 bytes. A cut at byte 200 would split the 67th.
  EXPECT_EQ(self_test::clean_step(letters), letters.substr(0, 600));
}

TEST(SelfTestReport, TheReportIsPrettyWithItsKeysInOrderAndOneFinalNewline) {
  // The initialisers are positional: detail, name, passed, required. The second detail has a tab
  // and quotes to bring out the escaping.
  std::vector<CheckResult> results = {{"fine", "a", true, true}, {"tab\there \"q\"", "b", false, false}};
  // Compared byte for byte. The outer keys keep a chosen order that is not alphabetical, and
  // variant is written as null instead of being left out.
  EXPECT_EQ(self_test::report_text("1.0.1-nightly.1", results),
            "{\n"
            "  \"version\": \"1.0.1-nightly.1\",\n"
            "  \"channel\": \"nightly\",\n"
            "  \"variant\": null,\n"
            "  \"os\": \"linux\",\n"
            "  \"arch\": \"x64\",\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"detail\": \"fine\",\n"
            "      \"name\": \"a\",\n"
            "      \"passed\": true,\n"
            "      \"required\": true\n"
            "    },\n"
            "    {\n"
            "      \"detail\": \"tab\\there \\\"q\\\"\",\n"
            "      \"name\": \"b\",\n"
            "      \"passed\": false,\n"
            "      \"required\": false\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // An empty list stays on one line as [], and the final newline is still there.
  EXPECT_TRUE(self_test::report_text("1", {}).ends_with("\"checks\": []\n}\n"));
}

// No results at all count as success. In the last row the optional check passes, yet the required
// one that failed still gives 1.
TEST(SelfTestReport, OnlyAFailedRequiredCheckFailsTheRun) {
  struct Case {
    std::vector<CheckResult> results;
    int code;
  } cases[] = {
      {{}, 0},
      {{{"", "a", false, false}}, 0},
      {{{"", "a", false, true}}, 1},
      {{{"", "a", true, true}, {"", "b", true, false}}, 0},
      {{{"", "a", true, false}, {"", "b", false, true}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(self_test::exit_code(c.results), c.code) << c.results.size();
}

TEST(SelfTestReport, AReportThatCannotBeWrittenIsLoggedAndFailsTheRun) {
  PrivateFolder folder;
  self_test::Request request{(folder.path() / "run.json").string(), false};
  // The failed check is optional, so a report that was written gives 0.
  EXPECT_EQ(self_test::write_report(request, "1", {{"", "a", false, false}}), 0);
  EXPECT_EQ(wholeFile(request.report), self_test::report_text("1", {{"", "a", false, false}}));
  // A folder where the report should go cannot be written as a file.
  std::filesystem::create_directory(folder.path() / "dir.json");
  self_test::Request blocked{(folder.path() / "dir.json").string(), false};
  testing::internal::CaptureStderr();
  // With no results the exit code would be 0, so the 1 here can come only from the failed write.
  EXPECT_EQ(self_test::write_report(blocked, "1", {}), 1);
  std::string standardError = testing::internal::GetCapturedStderr();
  // 21 is EISDIR on Linux, the error for opening a directory for writing.
  std::string line = "the self-test could not write " + blocked.report + ": Is a directory (os error 21)";
  EXPECT_EQ(standardError, line + "\n");
  // The log sits beside the report with its extension replaced, dir.json giving dir.log. Its line
  // starts with the process id, which the stderr line lacks.
  EXPECT_EQ(wholeFile(folder.path() / "dir.log"), std::to_string(getpid()) + " " + line + "\n");
}

TEST(SelfTestReport, ResultsReadAsObjectsOrFourElementArrays) {
  using Reader = webview::args::Reader<std::vector<CheckResult>>;
  // Objects are read by key and unknown keys such as extra are ignored; arrays are read by
  // position, in the order detail, name, passed, required.
  auto read = Reader::read(Json::parse(R"([{"name":"n","detail":"d","required":true,"passed":false,"extra":1},
                                          ["d2","n2",true,false]])"));
  // An assertion that ends the test, since the lines below index both elements.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].detail, "d");
  EXPECT_EQ(read[0].name, "n");
  EXPECT_FALSE(read[0].passed);
  EXPECT_TRUE(read[0].required);
  EXPECT_EQ(read[1].detail, "d2");
  EXPECT_TRUE(read[1].passed);
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"([{"name":"n","detail":"d","passed":true}])", "item 0: missing field `required`"},
      {R"([{"name":"n","detail":1,"passed":true,"required":true}])", "item 0: expected a text, got the number 1"},
      {R"([["d","n",true]])", "item 0: invalid length 3, expected 4 fields of a check result"},
      {R"([7])", "item 0: expected a check result, got the number 7"},
  };
  for (const auto& b : bad) {
    try {
      Reader::read(Json::parse(b.json));
      // Reached only when the read did not throw.
      ADD_FAILURE() << b.json;
    } catch (const webview::ConversionError& e) {
      // The message gives the zero-based position of the bad item before the reason.
      EXPECT_EQ(std::string(e.what()), b.error) << b.json;
    }
  }
}

}  // namespace
}  // namespace tavrin::selftest_test
