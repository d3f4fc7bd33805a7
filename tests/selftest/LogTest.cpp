// The self-test's log lines: where they go, how a text becomes one line, and what a failure says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "self_test/log.h"
#include "support.h"

namespace tavrin::selftest_test {
namespace {

using shell::self_test::log_for;
using shell::self_test::log_line;
using shell::self_test::log_path;
using shell::self_test::Request;

// Only the last extension is replaced, so r.tar.gz becomes r.tar.log. A dot that begins the file
// name does not start an extension, and a dot in a folder's name does not count.
TEST(SelfTestLog, TheLogIsTheReportWithItsExtensionReplaced) {
  struct Case {
    const char* report;
    const char* log;
  } cases[] = {
      {"/tmp/r.json", "/tmp/r.log"},       {"/tmp/r", "/tmp/r.log"},           {"/tmp/r.tar.gz", "/tmp/r.tar.log"},
      {"/tmp/.hidden", "/tmp/.hidden.log"}, {"/tmp/a.b/report", "/tmp/a.b/report.log"}, {"r.json", "r.log"},
      {".hidden", ".hidden.log"},          {"/tmp/.a.json", "/tmp/.a.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_path(c.report), c.log) << c.report;
}

// "\n" and "\r\n" both end a line, and the lines are joined with a bar. A break at the very end
// adds nothing, but an empty line in the middle stays, so "a\n\nb" gives two bars with nothing
// between them. The number in front is the process's.
TEST(SelfTestLog, LineBreaksBecomeOneSeparatedLine) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"a\nb\r\n", "42 a | b"}, {"", "42 "},           {"one", "42 one"},        {"a\n\nb", "42 a |  | b"},
      {"\n", "42 "},            {"a\r\nb", "42 a | b"}, {"tab\there", "42 tab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_line(42, c.text), c.line) << testing::PrintToString(c.text);
}

TEST(SelfTestLog, EachLogAppendsOneLineAndStandardErrorGetsTheTextAsItIs) {
  PrivateFolder folder;
  Request request{(folder.path() / "run.json").string(), false};
  auto log = folder.path() / "run.log";
  // Text from before must survive, which shows that the log is opened for appending and not
  // emptied.
  putFile(log, "earlier\n");
  testing::internal::CaptureStderr();
  log_for(request, "a\nb\r\n");
  log_for(request, "");
  std::string standardError = testing::internal::GetCapturedStderr();
  // Each text gets one line break after it, even if it already ends in one: "a\nb\r\n" plus "\n",
  // then the empty text plus "\n".
  EXPECT_EQ(standardError, "a\nb\r\n\n\n");
  std::string pid = std::to_string(getpid());
  // An empty text still takes a line of its own, with only the process number and the space.
  EXPECT_EQ(wholeFile(log), "earlier\n" + pid + " a | b\n" + pid + " \n");
}

TEST(SelfTestLog, WithoutARequestOnlyStandardErrorHearsIt) {
  PrivateFolder folder;
  testing::internal::CaptureStderr();
  log_for(std::nullopt, "just this");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "just this\n");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(SelfTestLog, AnUnwritableLogSaysSoOnStandardErrorOnly) {
  PrivateFolder folder;
  // Where the log's folder would be lies a file: no folder can be made there.
  std::ofstream(folder.path() / "taken") << "a file";
  // The log is to lie beside the report, so its folder would be "taken", which is a file.
  Request request{(folder.path() / "taken" / "run.json").string(), false};
  testing::internal::CaptureStderr();
  log_for(request, "lost line");
  std::string standardError = testing::internal::GetCapturedStderr();
  // The text itself comes first and in full. The trouble with the log is told after it, and
  // log_for returns normally.
  EXPECT_EQ(standardError, "lost line\nthe self-test could not log to " + (folder.path() / "taken" / "run.log").string() +
                               ": Not a directory (os error 20)\n");
}

TEST(SelfTestLog, TheFirstLineOfAReportInAFolderNotMadeYetIsKept) {
  PrivateFolder folder;
  // Two levels of folders are missing. Logging has to make them itself, because the first line is
  // written before any report exists.
  Request request{(folder.path() / "later" / "deeper" / "run.json").string(), false};
  testing::internal::CaptureStderr();
  log_for(request, "first line");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first line\n");
  std::ifstream in(folder.path() / "later" / "deeper" / "run.log");
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged, std::to_string(::getpid()) + " first line\n");
}

}  // namespace
}  // namespace tavrin::selftest_test
