// The `tavrin` executable in self-test mode, its stand-in web UI running the checks it is given, and a
// forced fatal error at start-up leaving its crash record.
#include <gtest/gtest.h>

#include <regex>

#include "context/Config.h"
#include "crash_reports.h"
#include "support.h"
#include "support/LaunchedShell.h"
#include "TestPaths.h"

namespace tavrin::selftest_test {
namespace {

using namespace std::chrono_literals;
using shell_test::LaunchedShell;

// A loaded machine starts WebKit slowly; the watchdog (120 s) ends a run that hangs.
constexpr auto kRunTimeout = 180s;

// Each test starts the real executable on data, config and cache folders of its own, so records
// and reports of one run cannot reach another. The tests then judge it from outside: by its exit
// code, its files and its standard error.
class SelfTestRun : public testing::Test {
 protected:
  void SetUp() override { shell_test::usePrivateDisplay(); }
  std::map<std::string, std::string> environment(std::optional<std::string> checks) const {
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (home_.path() / "data").string()},
                                              {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                              {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                              {"DBUS_SESSION_BUS_ADDRESS", ""},
                                              {"TAVRIN_DESKTOP_SELF_TEST", report().string()},
                                              {"TAVRIN_DESKTOP_FORCE_PANIC", ""},
                                              {"TAVRIN_DESKTOP_SELF_TEST_CHECKS", checks.value_or("")}};
    if (!checks) unsetenv("TAVRIN_DESKTOP_SELF_TEST_CHECKS");
    return env;
  }
  std::filesystem::path report() const { return home_.path() / "report.json"; }
  std::string log() const { return wholeFile(home_.path() / "report.log"); }
  // Must agree with where the executable puts its records: the data home given in environment(),
  // then the identifier, then crash-reports.
  std::filesystem::path crashFolder() const {
    return home_.path() / "data" / std::string(context::kIdentifier) / "crash-reports";
  }
  // Runs to the end and answers the exit code.
  int run(std::optional<std::string> checks) {
    // Standard error is kept for the failure messages of the tests. If there is no exit code, -1
    // stands in for it, which matches neither the 0 nor the 1 that the tests expect.
    LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), environment(std::move(checks)));
    auto code = shell.waitForExit(kRunTimeout);
    standardError_ = shell.standardError();
    return code.value_or(-1);
  }
  // Spells out the whole file, because the tests compare it byte for byte. The caller brings the
  // list with its brackets and inner indentation; an empty line or a missing final line break
  // would already fail.
  static std::string reportWith(const std::string& checks) {
    return "{\n  \"version\": \"" + std::string(context::kVersion) +
           "\",\n  \"channel\": \"nightly\",\n  \"variant\": null,\n  \"os\": \"linux\",\n  \"arch\": \"x64\",\n"
           "  \"checks\": " + checks + "\n}\n";
  }
  // One entry with its keys in alphabetical order and no comma after it: callers join entries with
  // a comma and a line break. The detail is inserted as it is, so it must not need JSON escapes.
  static std::string check(const std::string& detail, const std::string& name, bool passed, bool required) {
    return "    {\n      \"detail\": \"" + detail + "\",\n      \"name\": \"" + name + "\",\n      \"passed\": " +
           (passed ? "true" : "false") + ",\n      \"required\": " + (required ? "true" : "false") + "\n    }";
  }
  PrivateFolder home_;
  std::string standardError_;
};

TEST_F(SelfTestRun, PassingChecksWriteTheReportByteForByteAndTheCrashSelfTestIsLogged) {
  // The space after the first comma is deliberate: names in the list are trimmed, and the report
  // must show crash-reports without it.
  EXPECT_EQ(run("host-info, crash-reports,texture-sharing"), 0) << standardError_;
  EXPECT_EQ(wholeFile(report()),
            reportWith("[\n" + check("linux x64", "host-info", true, true) + ",\n" +
                       check("recorded and deleted", "crash-reports", true, true) + ",\n" +
                       check("Spout runs on Windows only; Syphon runs on macOS only", "texture-sharing", true, false) +
                       "\n  ]"));
  std::string text = log();
  // The search starts with a space because the process number, which the test does not look up,
  // stands before it on each log line.
  EXPECT_NE(text.find(" self-test: host-info: running\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" self-test: crash-reports: running\n"), std::string::npos) << text;
  // The description of a panic has a line break between the place and the message. The log turns
  // it into a separator, hence the bar after the colon.
  EXPECT_TRUE(std::regex_search(text, std::regex(" the self-test panicked: panicked at [^\n]+:[0-9]+:[0-9]+: \\| "
                                                 "the crash-report self-test panicked on purpose\n")))
      << text;
  // The check deleted the record it made.
  EXPECT_TRUE(shell::crash_reports::record_names(crashFolder()).empty());
}

// The page's window.open of each kind of link: only the outside https: and mailto: ones reach the record.
TEST_F(SelfTestRun, AScriptsNewWindowsPassTheNavigationRulesAndNoneOpens) {
  EXPECT_EQ(run("outside-links"), 0) << standardError_;
  EXPECT_EQ(wholeFile(report()),
            reportWith("[\n" +
                       check("recorded https://example.org/from-a-script, mailto:someone@example.org", "outside-links",
                             true, true) +
                       "\n  ]"));
}

TEST_F(SelfTestRun, AFailedOptionalCheckStillExits0) {
  // An unknown name is not an error of the run. It is reported as a failed check that is not
  // required, so the exit code stays 0.
  EXPECT_EQ(run("no-such-check"), 0) << standardError_;
  EXPECT_EQ(wholeFile(report()),
            reportWith("[\n" + check("this web UI has no check named no-such-check", "no-such-check", false, false) +
                       "\n  ]"));
}

TEST_F(SelfTestRun, AFailedRequiredCheckExits1) {
  // A file where the crash folder belongs: records can be neither written nor listed.
  std::filesystem::create_directories(crashFolder().parent_path());
  // The file can only be put there once the parent folder exists, and it has to be there before
  // the shell starts.
  putFile(crashFolder(), "");
  // The failing check comes first on purpose: host-info must still run and be reported after it,
  // and the exit code must still be 1.
  EXPECT_EQ(run("crash-reports,host-info"), 1) << standardError_;
  EXPECT_EQ(wholeFile(report()), reportWith("[\n" + check("Not a directory (os error 20)", "crash-reports", false, true) +
                                            ",\n" + check("linux x64", "host-info", true, true) + "\n  ]"));
}

TEST_F(SelfTestRun, AForcedPanicAtStartUpLeavesItsRecord) {
  unsetenv("TAVRIN_DESKTOP_SELF_TEST_CHECKS");
  auto env = environment(std::nullopt);
  // This run is to be an ordinary start and not a self-test, so the report's variable is taken out
  // of the map and, below, out of this process too.
  env.erase("TAVRIN_DESKTOP_SELF_TEST");
  env["TAVRIN_DESKTOP_FORCE_PANIC"] = "1";
  unsetenv("TAVRIN_DESKTOP_SELF_TEST");
  LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), env);
  // 101 is the exit code of a panic that nothing catches, the same as in the death tests of the
  // panic chain.
  EXPECT_EQ(shell.waitForExit(kRunTimeout), 101) << shell.standardError();
  auto names = shell::crash_reports::record_names(crashFolder());
  ASSERT_EQ(names.size(), 1u) << shell.standardError();
  // Asks for at least 13 digits, which a count of milliseconds since 1970 has had since 2001. A
  // time in seconds would be too short.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[1-9][0-9]{12,}-[0-9a-f]{16}\\.json"))) << names[0];
  auto record = webview::Json::parse(wholeFile(crashFolder() / names[0]));
  EXPECT_EQ(record["message"], "TAVRIN_DESKTOP_FORCE_PANIC asked the shell to panic");
  EXPECT_EQ(record["name"], "Panic");
  EXPECT_EQ(record["appVersion"], std::string(context::kVersion));
  EXPECT_TRUE(record["stack"].get<std::string>().starts_with("thread 'main' panicked at ")) << record["stack"];
  // The record does not replace the usual report: the crash hook passes the error on, so standard
  // error tells it as well.
  EXPECT_NE(shell.standardError().find("thread 'main' panicked at "), std::string::npos) << shell.standardError();
}

}  // namespace
}  // namespace tavrin::selftest_test
