// Crash records on disk: their names, form, cuts, pruning, listing and deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <regex>
#include <thread>

#include "crash_reports.h"
#include "support.h"

namespace tavrin::selftest_test {
namespace {

namespace crash = shell::crash_reports;
using webview::Json;

// Builds stems of an exact length, for names that lie right at the length limit.
std::string stemOf(size_t length) { return std::string(length, 'a'); }

// The crash folder is only a path at first. Nothing makes it before record() or a write does, and
// the tests of a missing folder, or of a file lying in its place, depend on that.
class CrashFolder : public testing::Test {
 protected:
  crash::Path folder() const { return home_.path() / "crash-reports"; }
  crash::Context context() const { return {"9.8.7", "nightly", folder()}; }
  // Plants a file directly, without write_record, so no pruning runs and a test can set up more
  // records than a write would leave.
  void record(const std::string& name, const std::string& text = "{}") {
    std::filesystem::create_directories(folder());
    putFile(folder() / name, text);
  }
  // A negative duration puts the file's time in the future. The time is taken from the file clock,
  // the one last_write_time works with.
  void age(const std::string& name, std::chrono::seconds by) {
    std::filesystem::last_write_time(folder() / name, std::filesystem::file_time_type::clock::now() - by);
  }
  // Listing is not read-only: it also removes stale staged records. If the answer is an error
  // text, the EXPECT reports it and std::get then throws, so the test cannot go on with a wrong
  // value.
  std::vector<crash::CrashReportFile> listed() {
    auto result = crash::list(folder());
    EXPECT_TRUE(std::holds_alternative<std::vector<crash::CrashReportFile>>(result));
    return std::get<std::vector<crash::CrashReportFile>>(result);
  }
  std::vector<std::string> listedNames() {
    std::vector<std::string> names;
    for (const auto& file : listed()) names.push_back(file.name);
    return names;
  }
  // Calls the writer without any hook. The thread name and the place come from this PanicInfo and
  // not from the running thread, so the record's stack must begin with worker and src/x.cpp:3:9.
  void writeOne(std::string_view message = "failed") {
    crash::write_record(context(), webview::PanicInfo{message, "src/x.cpp", 3, 9, "worker"});
  }
  PrivateFolder home_;
};

// The longest stem is 123 characters, which makes 128 with the five of ".json"; a stem of 124
// fails. The whole name has to match, so a trailing space, a further ".tmp" or a path before it is
// refused, and the extension must be in lower case.
TEST(CrashReportNames, OnlyLettersDigitsDashAndUnderscoreThenDotJson) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {".json", false},
      {"a b.json", false},
      {"abc.JSON", false},
      {stemOf(124) + ".json", false},
      {stemOf(123) + ".json", true},
      {"a.json", true},
      {"1781234567890-00ff00ff00ff00ff.json", true},
      {"A_-9.json", true},
      {"a.json.tmp", false},
      {"../a.json", false},
      {"\xc3\xa9.json", false},
      {"a.json ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crash::is_record_name(c.name), c.valid) << c.name;
}

TEST_F(CrashFolder, DeleteChecksTheNameFirstAndAMissingRecordIsNoError) {
  for (std::string bad : {std::string(".json"), std::string("a b.json"), std::string("abc.JSON"), stemOf(124) + ".json"}) {
    EXPECT_EQ(crash::delete_record(folder(), bad), std::string(crash::kBadName)) << bad;
    // With no folder at all, a bad name still gets the name error, which shows that the name is
    // checked before the folder is looked at.
    EXPECT_EQ(crash::delete_record(std::nullopt, bad), std::string(crash::kBadName)) << bad;
  }
  std::string longest = stemOf(123) + ".json";
  record(longest);
  // No value means success, so nullopt is the good answer here and a text is the error.
  EXPECT_EQ(crash::delete_record(folder(), longest), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder() / longest));
  // Deleting is satisfied when the record is gone afterwards, so a name that was never there, or a
  // folder that is not known, counts as done.
  EXPECT_EQ(crash::delete_record(folder(), "missing.json"), std::nullopt);
  EXPECT_EQ(crash::delete_record(std::nullopt, "missing.json"), std::nullopt);
  // Something that is not a file cannot be removed as one.
  std::filesystem::create_directories(folder() / "dir.json" / "inside");
  // The name is valid, so the attempt reaches the file system, and its error comes back as text:
  // EISDIR, number 21 on Linux.
  EXPECT_EQ(crash::delete_record(folder(), "dir.json"), "Is a directory (os error 21)");
}

TEST_F(CrashFolder, TheTwentyFirstRecordRemovesTheSmallestName) {
  // Makes 0101.json to 0120.json. Adding 100 keeps the numbers equally wide, so text order is
  // number order, and the leading zero sorts them before a written record, whose name starts with
  // the milliseconds of the present time.
  for (int i = 1; i <= 20; ++i) record("0" + std::to_string(100 + i) + ".json");
  writeOne();
  auto names = crash::record_names(folder());
  ASSERT_EQ(names.size(), 20u);
  // The write makes 21 records, one above the limit of 20, so 0101.json goes and 0102.json becomes
  // the smallest.
  EXPECT_EQ(names.front(), "0102.json");
  EXPECT_TRUE(std::regex_match(names.back(), std::regex("[1-9][0-9]*-[0-9a-f]{16}\\.json"))) << names.back();
}

TEST_F(CrashFolder, TwentyFiveRecordsKeepTheTwentyLargestAfterTheNextWrite) {
  // With the new record there are 26, so one write has to remove six, 0101.json to 0106.json, and
  // not just one.
  for (int i = 1; i <= 25; ++i) record("0" + std::to_string(100 + i) + ".json");
  // A file whose name is not a record's neither counts towards the 20 nor is pruned.
  record("not-a-record.txt");
  writeOne();
  auto names = crash::record_names(folder());
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "0107.json");
  // Index 19 is the record just written, so the largest planted name stands at 18.
  EXPECT_EQ(names[18], "0125.json");
  EXPECT_TRUE(std::filesystem::exists(folder() / "not-a-record.txt"));
}

TEST_F(CrashFolder, ListingRemovesOnlyStaleStagedRecords) {
  record("abc.json.tmp");
  // The ages of 61 and 5 seconds lie on either side of the limit after which a staged record
  // counts as abandoned. A younger one may still be in the middle of being written.
  age("abc.json.tmp", std::chrono::seconds(61));
  record("young.json.tmp");
  age("young.json.tmp", std::chrono::seconds(5));
  // Old enough, but its name does not end in ".json.tmp", so it is not a staged record and stays.
  record("abc.tmp");
  age("abc.tmp", std::chrono::seconds(600));
  record("future.json.tmp");
  // Dated an hour ahead. A time in the future must not be taken for a great age.
  age("future.json.tmp", std::chrono::seconds(-3600));
  // This call does the removal, so it has to come before the checks of what is left. The staged
  // files that stay are not listed as records either.
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(std::filesystem::exists(folder() / "abc.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "young.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "abc.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "future.json.tmp"));
}

TEST_F(CrashFolder, ListsRegularRecordsInNameOrderWithTheirTextsUpToOneMebibyte) {
  record("b.json", R"({"b":1})");
  record("a.json", R"({"a":1})");
  // 1048576 is 1024 times 1024, the largest size whose text is still read. One byte more keeps the
  // record in the list but leaves its text empty.
  record("full.json", std::string(1048576, 'x'));
  record("over.json", std::string(1048577, 'x'));
  // A lone 0xE9 byte is not valid UTF-8. The record is still listed by name, with an empty text,
  // and does not spoil the whole listing.
  record("latin1.json", "caf\xe9");
  record("upper.JSON", "{}");
  // The folder and the link both have valid record names. They are left out because they are not
  // regular files themselves, even though the link points to one.
  std::filesystem::create_directories(folder() / "x.json");
  std::filesystem::create_symlink(folder() / "a.json", folder() / "link.json");
  auto files = listed();
  // Five of the eight entries remain: upper.JSON fails on its name, x.json and link.json on their
  // kind. This is an ASSERT because the lines below index the result.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].name, "a.json");
  EXPECT_EQ(files[0].text, R"({"a":1})");
  EXPECT_EQ(files[1].name, "b.json");
  EXPECT_EQ(files[2].name, "full.json");
  EXPECT_EQ(files[2].text.size(), 1048576u);
  EXPECT_EQ(files[3].name, "latin1.json");
  EXPECT_EQ(files[3].text, "");
  EXPECT_EQ(files[4].name, "over.json");
  EXPECT_EQ(files[4].text, "");
}

TEST_F(CrashFolder, AMissingFolderListsEmptyAndAnUnreadableOneAnswersTheError) {
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(std::get<std::vector<crash::CrashReportFile>>(crash::list(std::nullopt)).empty());
  // A folder that does not exist gives an empty list, but a file in its place is a real error,
  // ENOTDIR, which is number 20 on Linux.
  putFile(folder(), "a file where the folder belongs");
  auto result = crash::list(folder());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "Not a directory (os error 20)");
}

TEST_F(CrashFolder, ARecordIsCompactJsonWithItsKeysInOrderAndItsCutsInCharacters) {
  std::string message;
  // Each é takes two bytes, so 2500 of them make 5000 bytes. A cut that counted bytes would give
  // another length than one that counts characters.
  for (int i = 0; i < 2500; ++i) message += "\xc3\xa9";  // é
  message += "\xff";                                     // past the cut: never decoded
  writeOne(message);
  auto names = crash::record_names(folder());
  // The one name serves twice below: as the file to read and, up to its dash, as the number of
  // milliseconds that stoll reads from it.
  ASSERT_EQ(names.size(), 1u);
  std::string text = wholeFile(folder() / names[0]);
  // The stack has line breaks of its own. They must be escaped inside the JSON string, so the file
  // holds no raw one.
  EXPECT_EQ(text.find_first_of("\n"), std::string::npos);
  auto record = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "arch", "channel", "message", "name", "occurredAt", "os",
                                            "source", "stack"}));
  // Compares the raw text, not the parsed value, so it fixes the order of the first four keys and
  // the absence of spaces between them.
  EXPECT_TRUE(text.starts_with(R"({"appVersion":"9.8.7","arch":"x64","channel":"nightly","message":"éé)")) << text.substr(0, 80);
  // The cut keeps 2000 characters, which are 4000 bytes here.
  EXPECT_EQ(record["message"].get<std::string>(), message.substr(0, 4000));
  EXPECT_EQ(record["name"], "Panic");
  EXPECT_EQ(record["os"], "linux");
  EXPECT_EQ(record["source"], "desktop_shell");
  EXPECT_TRUE(std::regex_match(record["occurredAt"].get<std::string>(),
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}Z")));
  std::string stack = record["stack"];
  EXPECT_TRUE(stack.starts_with("thread 'worker' panicked at src/x.cpp:3:9\n0: ")) << stack.substr(0, 80);
  // The name's milliseconds are the time the record states.
  EXPECT_EQ(crash::occurred_at(crash::Clock::time_point(std::chrono::milliseconds(std::stoll(names[0])))),
            record["occurredAt"]);
}

TEST(CrashRecordForm, InvalidBytesBecomeReplacementsAndLongTextsAreCut) {
  // Neither a channel nor a folder is given: forming the record needs neither, only writing it
  // needs the folder.
  crash::Context context{"1.0.0", std::nullopt, std::nullopt};
  std::string stack(30000, 's');
  auto record = Json::parse(crash::record_json(context, webview::PanicInfo{"bad \xff byte", "f.cpp", 1, 2, "<unnamed>"},
                                               stack, crash::Clock::time_point{}));
  EXPECT_EQ(record["channel"], nullptr);
  // The single invalid byte becomes U+FFFD, which takes three bytes in UTF-8: EF BF BD.
  EXPECT_EQ(record["message"], "bad \xef\xbf\xbd byte");
  // The heading line counts towards the 20000 characters. It is put before the 30000 given ones
  // and the end is cut, so the place of the failure survives.
  EXPECT_EQ(record["stack"].get<std::string>().size(), 20000u);
  EXPECT_TRUE(record["stack"].get<std::string>().starts_with("thread '<unnamed>' panicked at f.cpp:1:2\nsss"));
  EXPECT_EQ(record["occurredAt"], "1970-01-01T00:00:00.000Z");
}

TEST(CrashRecordForm, TimesAndNames) {
  using std::chrono::milliseconds;
  crash::Clock::time_point known(milliseconds(1781234567890));
  // The last three digits of the count, 890, are the fraction of the second.
  EXPECT_EQ(crash::occurred_at(known), "2026-06-12T03:22:47.890Z");
  // The number is written in hexadecimal and padded with zeros to 16 digits, so the part after the
  // dash has a fixed width.
  EXPECT_EQ(crash::record_name(known, 0xabc), "1781234567890-0000000000000abc.json");
  // Before the epoch: the epoch itself.
  crash::Clock::time_point before(milliseconds(-5000));
  EXPECT_EQ(crash::occurred_at(before), "1970-01-01T00:00:00.000Z");
  // The time is held at 0, so the name has no minus sign. All 64 bits set give the full 16 digits
  // without padding.
  EXPECT_EQ(crash::record_name(before, ~0ull), "0-ffffffffffffffff.json");
}

TEST(CrashFolderPlace, TheDataHomeThenTheIdentifierThenCrashReports) {
  // The two values are passed in as XDG_DATA_HOME and the home folder, so the test need not change
  // the environment.
  EXPECT_EQ(crash::folder_in("/data", "/home/u"), crash::Path("/data/app.tavrin.desktop/crash-reports"));
  // A relative XDG_DATA_HOME does not count.
  EXPECT_EQ(crash::folder_in("data", "/home/u"), crash::Path("/home/u/.local/share/app.tavrin.desktop/crash-reports"));
  EXPECT_EQ(crash::folder_in("", "/home/u"), crash::Path("/home/u/.local/share/app.tavrin.desktop/crash-reports"));
  // Without an absolute data home and without a home folder there is no place for records, and the
  // answer is no path at all.
  EXPECT_EQ(crash::folder_in(nullptr, nullptr), std::nullopt);
  EXPECT_EQ(crash::folder_in("relative", ""), std::nullopt);
}

// Installs the crash hook over a recording one; restores the hook found before when it goes.
class InstalledCrashHook {
 public:
  explicit InstalledCrashHook(crash::Context context) {
    // The recording hook goes in first, so the crash hook installed after it finds it as the
    // previous one and passes the error on to it. original_ is the hook from before both, so
    // putting it back removes both at once, before the members they use are gone.
    original_ = webview::setPanicHook([this](const webview::PanicInfo& info) {
      std::lock_guard lock(mutex_);
      passedOn_.emplace_back(info.message);
    });
    crash::install(std::move(context));
  }
  ~InstalledCrashHook() { webview::setPanicHook(original_); }
  std::vector<std::string> passedOn() {
    std::lock_guard lock(mutex_);
    return passedOn_;
  }

 private:
  webview::PanicHook original_;
  std::mutex mutex_;
  std::vector<std::string> passedOn_;
};

TEST_F(CrashFolder, AFolderThatCannotBeCreatedIsToldOnStandardErrorAndThePreviousHookStillRuns) {
  // A regular file as the parent makes creating the folder fail with ENOTDIR whoever runs the
  // test. Taking away permissions would not stop root.
  putFile(home_.path() / "blocker", "");
  crash::Path blocked = home_.path() / "blocker" / "crash-reports";
  InstalledCrashHook hook({"1.0.0", "nightly", blocked});
  testing::internal::CaptureStderr();
  auto caught = webview::catchPanic([] { webview::panic("cannot record"); });
  std::string standardError = testing::internal::GetCapturedStderr();
  EXPECT_EQ(caught, "cannot record");
  // The comparison is exact. The recording hook stands where the default report would be, so the
  // failed write must be the only thing told.
  EXPECT_EQ(standardError, "the crash report could not be written to " + blocked.string() + ": Not a directory (os error 20)\n");
  EXPECT_EQ(hook.passedOn(), std::vector<std::string>{"cannot record"});
}

TEST_F(CrashFolder, TheCrashSelfTestRecordsItsErrorAndTheThreadGoesOn) {
  InstalledCrashHook hook(context());
  // The panic is caught inside this call, so the lines after it run only if the thread really goes
  // on.
  crash::panic_on_purpose();
  EXPECT_EQ(hook.passedOn(), std::vector<std::string>{std::string(crash::kSelfTestMessage)});
  auto files = listed();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Json::parse(files[0].text)["message"], crash::kSelfTestMessage);
}

TEST_F(CrashFolder, TwoThreadsFailingAtOnceWriteTwoRecords) {
  InstalledCrashHook hook(context());
  // Both threads wait here until the other has arrived, so the two panics are raised as close
  // together as possible and their records must not overwrite each other.
  std::barrier start(2);
  auto fail = [&start](const char* message) {
    // The message is also the thread's name, so each record can be checked below for pairing its
    // own message with its own thread.
    webview::nameThisThread(message);
    start.arrive_and_wait();
    (void)webview::catchPanic([message] { webview::panic(message); });
  };
  std::thread first(fail, "first");
  std::thread second(fail, "second");
  first.join();
  second.join();
  auto files = listed();
  ASSERT_EQ(files.size(), 2u);
  // A set, because which of the two files comes first in name order is not fixed.
  std::set<std::string> messages;
  for (const auto& file : files) {
    auto record = Json::parse(file.text);
    messages.insert(record["message"].get<std::string>());
    EXPECT_TRUE(record["stack"].get<std::string>().starts_with("thread '" + record["message"].get<std::string>() + "'"));
  }
  EXPECT_EQ(messages, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(hook.passedOn().size(), 2u);
}

}  // namespace
}  // namespace tavrin::selftest_test
