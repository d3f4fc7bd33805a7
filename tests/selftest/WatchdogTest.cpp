// The self-test's start-up in a child process: the launch line, the watchdog, and the fatal-error chain
// of crash hook, self-test log and default report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "crash_reports.h"
#include "self_test/watchdog.h"
#include "support.h"

namespace tavrin::selftest_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFolderVariable = "TAVRIN_SELFTEST_TEST_FOLDER";

class SelfTestStartUp : public testing::Test {
 protected:
  // The child runs this test again from the start; it finds the parent's folder in the environment.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kFolderVariable)) {
      folder_ = inherited;
    } else {
      folder_ = owned_.emplace().path();
      setenv(kFolderVariable, folder_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (owned_) unsetenv(kFolderVariable);
  }
  // The child forms its request from these at its first look.
  void requestInChild() const {
    setenv("TAVRIN_DESKTOP_SELF_TEST", report().c_str(), 1);
    setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
  }
  std::string report() const { return (folder_ / "run.json").string(); }
  std::string logText() const { return wholeFile(folder_ / "run.log"); }
  std::optional<PrivateFolder> owned_;
  std::filesystem::path folder_;
};

TEST_F(SelfTestStartUp, AWatchdogThatSeesNoReportEndsTheProcessWith2AndSaysWhy) {
  EXPECT_EXIT(
      {
        requestInChild();
        shell::self_test::start_watchdog_if_requested(1s);
        for (;;) pause();
      },
      testing::ExitedWithCode(2), "the self-test sent no report within 1s");
  std::string log = logText();
  EXPECT_NE(log.find(" self-test: launched /"), std::string::npos) << log;
  EXPECT_NE(log.find(" the self-test sent no report within 1s\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(SelfTestStartUp, WithoutARequestNothingStartsAndNothingIsLogged) {
  EXPECT_EXIT(
      {
        unsetenv("TAVRIN_DESKTOP_SELF_TEST");
        shell::self_test::start_watchdog_if_requested(1s);
        // Long past the watchdog's time: only this exit can end the child.
        std::this_thread::sleep_for(3s);
        std::_Exit(7);
      },
      testing::ExitedWithCode(7), "");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "run.log"));
}

TEST_F(SelfTestStartUp, AFatalErrorPassesTheCrashHookThenTheSelfTestLogThenTheDefaultReport) {
  EXPECT_EXIT(
      {
        requestInChild();
        shell::self_test::start_watchdog_if_requested(60s);
        shell::crash_reports::install(shell::crash_reports::context("1.2.3"));
        webview::panic("boom");
      },
      testing::ExitedWithCode(101),
      "the self-test panicked: panicked at .*WatchdogTest.cpp:[0-9]+:[0-9]+:\nboom\n"
      "thread 'main' panicked at .*WatchdogTest.cpp:[0-9]+:[0-9]+:\nboom");
  EXPECT_NE(logText().find(" the self-test panicked: panicked at "), std::string::npos) << logText();
  EXPECT_NE(logText().find(": | boom\n"), std::string::npos) << logText();
  auto crashFolder = folder_ / "data" / "app.tavrin.desktop" / "crash-reports";
  auto names = shell::crash_reports::record_names(crashFolder);
  ASSERT_EQ(names.size(), 1u);
  auto record = webview::Json::parse(wholeFile(crashFolder / names[0]));
  EXPECT_EQ(record["message"], "boom");
  EXPECT_EQ(record["appVersion"], "1.2.3");
  EXPECT_TRUE(record["stack"].get<std::string>().starts_with("thread 'main' panicked at ")) << record["stack"];
}

}  // namespace
}  // namespace tavrin::selftest_test
