// The shell in self-test mode, driven by a script in its page, in a child process that the report ends.
#include <unistd.h>

#include "WebviewFixture.h"
#include "context/Config.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "support.h"
#include "window.h"

namespace tavrin::selftest_test {
namespace {

// Read twice: by the shell under test as the place of its report, and by SetUp to tell the child
// from the parent.
constexpr const char* kReportVariable = "TAVRIN_DESKTOP_SELF_TEST";
// Goes before each script. call() turns a refused command into a value with an error member, so a
// script can compare answers; a bare ipc.invoke would throw and end the script there.
constexpr const char* kPageCall = R"(
  const ipc = await import('./ipc.js');
  const call = async (name, args) => {
    try { return { ok: await ipc.invoke(name, args) }; } catch (error) { return { error }; }
  };
)";

class SelfTestPage : public shell_test::WebviewFixture {
 protected:
  void SetUp() override {
    // In this style the child starts the test program afresh instead of going on from a fork,
    // which is unreliable once the parent has other threads. It must be set before the first
    // EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WebviewFixture::SetUp();
    // The child runs this test again from the start and finds the parent's report path here.
    if (const char* inherited = std::getenv(kReportVariable)) {
      report_ = inherited;
    } else {
      report_ = folder_.path() / "report.json";
      // Set before the child starts, so the child inherits it and writes to the parent's folder,
      // where the parent reads the files afterwards. The child's own folder_ is a different one.
      setenv(kReportVariable, report_.c_str(), 1);
      owner_ = true;
    }
  }
  void TearDown() override {
    // Without this, the next test in the same process would find the variable, take itself for a
    // child and use a folder that is gone.
    if (owner_) unsetenv(kReportVariable);
    WebviewFixture::TearDown();
  }
  // Start-up as the shell does it with the stand-in web UI, then the script in the main window's page.
  void runPage(const std::string& script) {
    webview::Builder builder;
    builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
      if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
    });
    app_ = shell::assemble(std::move(builder)).build(context::build(context::webAssets()));
    // A failed ASSERT only leaves runPage. The caller then goes on to its _Exit(90), so a start-up
    // that fails cannot pass for one of the expected exit codes.
    ASSERT_EQ(shell::window::create_main_window(*app_), std::nullopt);
    // The script needs a loaded page to run in. The count comes from the handler above, which
    // therefore has to be registered before the app is built.
    waitForLoads("main", 1);
    page(*app_->window("main"), std::string(kPageCall) + script);
  }
  std::string log() const { return wholeFile(report_.parent_path() / "report.log"); }

  PrivateFolder folder_;
  std::filesystem::path report_;
  bool owner_ = false;
};

TEST_F(SelfTestPage, NoResultsWriteAnEmptyReportAndExit0) {
  EXPECT_EXIT(
      {
        runPage("await ipc.invoke('self_test_report', { results: [] });");
        std::_Exit(90);  // the report never answers
      },
      testing::ExitedWithCode(0), "");
  // EXPECT_EXIT returns only after the child has ended, so the report is complete here. With no
  // results the list is written as an empty pair of brackets.
  EXPECT_EQ(wholeFile(report_), "{\n  \"version\": \"" + std::string(context::kVersion) +
                                    "\",\n  \"channel\": \"nightly\",\n  \"variant\": null,\n  \"os\": \"linux\",\n"
                                    "  \"arch\": \"x64\",\n  \"checks\": []\n}\n");
}

TEST_F(SelfTestPage, ProgressAndTheMediaTapAnswerThenAFailedRequiredCheckExits1) {
  EXPECT_EXIT(
      {
        runPage(R"(
          const step = 'x'.repeat(190) + '\tand more past the cut';
          const progress = await call('self_test_progress', { step });
          const tap = await call('self_test_media_tap');
          const checks = await call('self_test_checks');
          if (JSON.stringify([progress, tap, checks]) !==
              JSON.stringify([{ ok: null }, { ok: 'no fake devices' }, { ok: null }])) {
            await ipc.invoke('self_test_progress', { step: 'unexpected ' + JSON.stringify([progress, tap, checks]) });
          }
          await ipc.invoke('self_test_report', { results: [
            { name: 'optional', detail: 'fine', passed: false, required: false },
            ['broke', 'needed', false, true],
          ] });
        )");
        std::_Exit(90);
      },
      testing::ExitedWithCode(1), "");
  std::string text = log();
  // The step is 190 letters, a tab and more text. The tab arrives as a space, and " and more "
  // brings the kept part to 200 characters; the next line shows that the rest was cut off.
  EXPECT_NE(text.find(" self-test: " + std::string(190, 'x') + " and more "), std::string::npos) << text;
  EXPECT_EQ(text.find(" and more past the cut"), std::string::npos) << text;
  // The script logs this word only when one of the three answers differs from what it expects, so
  // its absence stands for all three comparisons.
  EXPECT_EQ(text.find("unexpected"), std::string::npos) << text;
  std::string report = wholeFile(report_);
  // This result was sent as a plain list, not as an object. Its values are taken by position:
  // detail, name, passed, required. It is also the one that makes the exit code 1, since the other
  // failed check is optional.
  EXPECT_NE(report.find("\"detail\": \"broke\",\n      \"name\": \"needed\",\n      \"passed\": false,\n      "
                        "\"required\": true"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace tavrin::selftest_test
