// The native wrapper over a scripted table: status texts, the shell's own refusals, the records it
// writes and what it does at release.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "ScriptedPlayer.h"
#include "player/native.h"

namespace tavrin::host_test {
namespace {

using shell::player::AudioDeviceInfo;
using shell::player::EventQueue;
using shell::player::Native;
using shell::player::NativeOptions;
namespace events = shell::player::events;

// Runs Native over a scripted entry point table, so a test chooses the player's answers and then
// reads which calls and records reached it. The script is one shared object: SetUp resets it,
// make() builds a wrapper and drops the calls that took, and the test then sets a status or other
// data and calls the wrapper. What was set stays in force until it is changed or reset, while
// takeCalls() hands over the call log and empties it. Results are compared by value or error text,
// and statusOf strips a result's value so that calls of different types fit one case table.
template <class T>
shell::player::Status statusOf(const shell::player::Result<T>& result) {
  if (result.ok()) return shell::player::done();
  return shell::player::Error{result.error()};
}

class Wrapper : public testing::Test {
 protected:
  void SetUp() override { script().reset(); }

  // A failed creation is recorded as a test failure and answered with null. The receiving end of
  // the event channel lives only inside this function, which suffices because no test of this
  // fixture reads an event.
  std::shared_ptr<Native> make(NativeOptions options = {}) {
    auto [sender, receiver] = events::TextChannel::bounded(8);
    auto queue = std::make_shared<EventQueue>(std::move(sender), nullptr, nullptr);
    auto created = Native::create(queue, options, scriptedEntryPoints());
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    // Drops the "create" entry, so that a test comparing the whole log sees only the calls it made
    // itself.
    script().takeCalls();
    return created.ok() ? *created : nullptr;
  }

  template <class T>
  static T field(const std::vector<uint8_t>& record, size_t offset) {
    // Copying the bytes avoids reading a T through a pointer into a byte vector, where neither
    // type nor alignment would fit. Nothing checks the range here: the caller first asserts the
    // record's size.
    T value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
  }
};

TEST(StatusTexts, EveryCodeHasItsText) {
  // The last two rows pin the fallback for codes without a text of their own. The number is
  // printed as signed 32-bit, so 4294967295, which is 2^32 - 1, reads "status -1".
  const std::vector<std::pair<uint32_t, std::string>> table = {
      {0, "ok"},
      {1, "an argument is null, empty or out of range"},
      {2, "the player's queue is full"},
      {3, "the message is larger than the player takes"},
      {4, "this build or platform does not implement the call"},
      {5, "the runtime could not start"},
      {6, "the player's JavaScript thread did not answer in time"},
      {7, "the player tried and failed"},
      {8, "audio was not prepared"},
      {9, "the call came from the player's own JavaScript thread"},
      {10, "status 10"},
      {4294967295u, "status -1"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(shell::player::describe_status(code), text) << code;
}

TEST_F(Wrapper, EveryFailingStatusBecomesItsTextForEveryMethod) {
  auto native = make();
  // Status 5 could not join this list, because recording() takes it to mean that there is no
  // recording yet and answers success.
  for (uint32_t code : {2u, 6u, 7u}) {
    script().status = code;
    const std::string text = shell::player::describe_status(code);
    EXPECT_EQ(native->post("{}").error(), text);
    // A 2 by 2 frame is within the shell's own limit, so this refusal can only be the player's.
    EXPECT_EQ(native->render_offscreen(2, 2, 0).error(), text);
    EXPECT_EQ(native->start_audio(std::nullopt).error(), text);
    EXPECT_EQ(native->displays().error(), text);
    EXPECT_EQ(native->publish_report().error(), text);
    EXPECT_EQ(native->recording().error(), text);
    EXPECT_EQ(native->detach().error(), text);
    // These two answer an optional rather than a result, so a failure shows as a missing value and
    // its text is lost.
    EXPECT_FALSE(native->gpu_adapter().has_value());
    EXPECT_FALSE(shell::player::clock_ns(scriptedEntryPoints()).has_value());
  }
  // The script still holds 7 from the last pass; without this both calls below would answer
  // nothing.
  script().status = 0;
  EXPECT_EQ(native->gpu_adapter(), (std::pair<uint32_t, uint32_t>{0x1234, 0x5678}));
  EXPECT_EQ(shell::player::clock_ns(scriptedEntryPoints()), 42u);
}

TEST_F(Wrapper, AFailedListingAndACreateThatFailsAnswerTheirTexts) {
  auto native = make();
  // Taking the list away makes the scripted listing fail, and the wrapper words that failure as it
  // words status 7.
  script().devices.reset();
  EXPECT_EQ(native->audio_devices().error(), "the player tried and failed");
  script().takeCalls();
  // The first wrapper stays alive to the end of the test, so its own audio_stop and destroy cannot
  // slip into the log that is compared below.
  script().createStatuses = {5};
  auto [sender, receiver] = events::TextChannel::bounded(8);
  auto queue = std::make_shared<EventQueue>(std::move(sender), nullptr, nullptr);
  auto created = Native::create(queue, {}, scriptedEntryPoints());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "the runtime could not start");
  // Nothing was made, so nothing is released.
  EXPECT_EQ(script().takeCalls(), std::vector<std::string>{"create"});
}

TEST_F(Wrapper, TheShellRefusesWhatThePlayerCouldNotTakeBeforeCallingIt) {
  auto native = make();
  // A 2 by 2 frame at four bytes a pixel needs 2 * 2 * 4 = 16 bytes, so these buffers lie one byte
  // short of the size and exactly on it.
  std::vector<uint8_t> fifteen(15), sixteen(16);
  struct Case {
    const char* name;
    std::function<shell::player::Status()> call;
    std::string error;  // empty: reaches the player and succeeds
    bool reachesPlayer;
  };
  // Ids holding a NUL are built with an explicit length, since a plain literal would end at the
  // NUL and arrive as "abc". Positions in the answers count from 0. A frame 2^30 pixels wide would
  // have rows of 2^32 bytes, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"render 16385 wide", [&] { return statusOf(native->render_offscreen(16385, 1, 0)); },
       "an offscreen frame is at most 16384 pixels on a side", false},
      {"render 1 by 16385", [&] { return statusOf(native->render_offscreen(1, 16385, 0)); },
       "an offscreen frame is at most 16384 pixels on a side", false},
      {"frame of 15 bytes for 2 by 2", [&] { return native->frame_in(0, 0, {fifteen, 2, 2, 2, 2}); },
       "a frame's pixels do not fill its size", false},
      {"frame of 16 bytes for 2 by 2", [&] { return native->frame_in(0, 0, {sixteen, 2, 2, 2, 2}); }, "", true},
      {"frame 2^30 wide", [&] { return native->frame_in(0, 0, {sixteen, 1u << 30, 0, 0, 0}); },
       "a frame's rows are too long", false},
      {"export id with NUL at 3", [&] { return native->export_cancel(std::string("abc\0def", 7)); },
       "nul byte found in provided data at position: 3", false},
      {"device id with NUL at 0", [&] { return native->start_audio(std::string("\0x", 2)); },
       "nul byte found in provided data at position: 0", false},
      {"microphone id with NUL at 1", [&] { return native->microphone_start(std::string("a\0", 2), 0); },
       "nul byte found in provided data at position: 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs are emptied for each case, so that the one frame that does reach the player cannot
    // be mistaken for a trace of a later, refused call.
    script().takeCalls();
    script().renderSizes.clear();
    auto result = c.call();
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
    if (!c.reachesPlayer) {
      EXPECT_TRUE(script().takeCalls().empty());
      EXPECT_TRUE(script().renderSizes.empty());
    }
  }
}

TEST_F(Wrapper, OffscreenFramesAreSizedForThePlayerUpToTheLimit) {
  auto native = make();
  // 16384 is the largest side allowed, and the buffer is 16384 * 1 * 4 = 65536 bytes.
  auto wide = native->render_offscreen(16384, 1, 0);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->bytes().size(), 16384u * 4);
  EXPECT_EQ(wide->bytes()[0], 7);
  EXPECT_EQ(wide->bytes()[4], 0);  // zero-filled where the player wrote nothing
  // Nothing to allocate for a zero side: the player is asked and refuses with its own status.
  script().status = 1;
  EXPECT_EQ(native->render_offscreen(0, 5, 0).error(), "an argument is null, empty or out of range");
  // The second entry is the 0 by 5 frame: its size of 0 was recorded, which proves that the player
  // was asked and the shell did not refuse on its own.
  EXPECT_EQ(script().renderSizes, (std::vector<uint32_t>{16384u * 4, 0}));
}

// gcc marks a sanitizer build with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test is nested instead of joined with &&, because a preprocessor that lacks it
// could not parse the call even after a false defined().
#define TAVRIN_SANITIZED_BUILD 1
#endif
#endif
#ifndef TAVRIN_SANITIZED_BUILD
// Sanitizers reserve more address space than any small limit allows, so this runs in the plain build.
TEST_F(Wrapper, AnOffscreenFrameWithoutMemoryIsAnAnswerNotACrash) {
  auto native = make();
  // The memory limit cannot be taken back easily and would hit every later test, so only a forked
  // child gets it. The child reports by exit code: 0 for success, 1 for a wrong answer to the huge
  // frame, 2 when the small frame fails, 3 when the limit could not be set.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the process as it is and a little more, but not for a 1 GiB frame.
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long vmKiB = 0;
    while (std::getline(status, line)) {
      // Skips the seven characters of "VmSize:"; stoul then passes over the blanks and stops
      // before the unit, so "VmSize:   5000 kB" gives 5000.
      if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoul(line.substr(7));
    }
    // Adds 256 * 1024 KiB, or 256 MiB, to the present size and turns the sum into the bytes that
    // RLIMIT_AS counts in. A frame of 1 GiB cannot fit in that.
    rlimit limit{(vmKiB + 256 * 1024) * 1024, (vmKiB + 256 * 1024) * 1024};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    // Both sides are exactly at the limit and pass the size check, so the request gets as far as
    // the allocation of 16384 * 16384 * 4 bytes.
    auto huge = native->render_offscreen(16384, 16384, 0);
    if (huge.ok() || huge.error() != "the memory for an offscreen frame of 1073741824 bytes could not be allocated") {
      _exit(1);
    }
    // A small frame must still work after the failure. _exit skips destructors and the test
    // framework's own ending, which belong to the parent.
    _exit(native->render_offscreen(64, 64, 0).ok() ? 0 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal, as after a crash or an abort, fails here before its exit code is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST_F(Wrapper, TheConfigurationRecordCarriesTheOptions) {
  struct Case {
    const char* name;
    NativeOptions options;
    uint32_t testAdapter, nullAudio, fence, live;
    std::optional<std::string> folder;
  };
  // In the third case the two neighbouring switches differ, false then true, and must arrive as 0
  // at offset 60 and 1 at offset 64, so swapped fields would be noticed. A folder that cannot be
  // passed on as text is left out, and the player is still created.
  const std::vector<Case> cases = {
      {"defaults", {}, 0, 0, 0, 1, std::nullopt},
      {"every switch", {std::filesystem::path("/tmp/exports"), 2, true, true, false}, 1, 1, 2, 0, "/tmp/exports"},
      {"sync-file fences", {std::nullopt, 1, false, true, true}, 0, 1, 1, 1, std::nullopt},
      {"a NUL in the folder", {std::filesystem::path(std::string("/tmp/a\0b", 8)), 0, false, false, true}, 0, 0, 0, 1,
       std::nullopt},
      {"a folder that is not UTF-8", {std::filesystem::path("/tmp/\xff"), 0, false, false, true}, 0, 0, 0, 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so without a reset here the second case would find two
    // records.
    script().reset();
    // The wrapper is dropped at once and the checks read the script's copies. Pointers in the
    // record are therefore only compared with null, and the folder's text comes from
    // exportFolders.
    make(c.options);
    ASSERT_EQ(script().configs.size(), 1u);
    const auto& record = script().configs[0];
    ASSERT_EQ(record.size(), 104u);
    // The record starts with its own size. The offsets count on 8-byte pointers, with padding such
    // as bytes 4 to 7 before the first one.
    EXPECT_EQ(field<uint32_t>(record, 0), 104u);
    EXPECT_EQ(field<const void*>(record, 8), nullptr);
    EXPECT_NE(field<const void*>(record, 16), nullptr);
    EXPECT_EQ(field<uint64_t>(record, 24), scriptedEntryPoints().program().size());
    EXPECT_EQ(field<uint64_t>(record, 32), 0u);
    EXPECT_EQ(field<uint32_t>(record, 40), 0u);
    EXPECT_EQ(field<double>(record, 48), 0.0);
    EXPECT_EQ(field<uint32_t>(record, 56), 0u);
    EXPECT_EQ(field<uint32_t>(record, 60), c.testAdapter);
    EXPECT_EQ(field<uint32_t>(record, 64), c.nullAudio);
    EXPECT_NE(field<const void*>(record, 72), nullptr);
    EXPECT_NE(field<const void*>(record, 80), nullptr);
    EXPECT_EQ(field<const void*>(record, 88) == nullptr, !c.folder.has_value());
    EXPECT_EQ(script().exportFolders[0], c.folder);
    EXPECT_EQ(field<uint32_t>(record, 96), c.fence);
    EXPECT_EQ(field<uint32_t>(record, 100), c.live);
  }
}

TEST_F(Wrapper, ReleasingTheLastReferenceStopsAudioThenDestroys) {
  auto native = make();
  auto second = native;
  native.reset();
  // The copy still owns the wrapper, so letting go of one reference must not reach the player.
  EXPECT_TRUE(script().takeCalls().empty());
  second.reset();
  EXPECT_EQ(script().takeCalls(), (std::vector<std::string>{"audio_stop", "destroy"}));
}

TEST_F(Wrapper, ListsReadTheirRecordsWithNullTextsAsEmpty) {
  auto native = make();
  script().devices = std::vector<ScriptedDevice>{{std::string("alsa:hw:0"), std::nullopt, false},
                                                 {std::nullopt, std::string("Out \xff"), true}};
  auto devices = native->audio_devices();
  ASSERT_TRUE(devices.ok());
  // The byte 0xFF can never occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD; a
  // null id or name becomes an empty string.
  EXPECT_EQ(*devices, (std::vector<AudioDeviceInfo>{{"alsa:hw:0", "", false}, {"", "Out \xEF\xBF\xBD", true}}));
  EXPECT_EQ((*devices)[1].to_json().dump(), R"({"id":"","isDefault":true,"name":"Out �"})");
  auto displays = native->displays();
  ASSERT_TRUE(displays.ok());
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ((*displays)[0], (shell::player::DisplayInfo{"HDMI-1", 1920, 1080, 1, 0, true}));
  EXPECT_EQ((*displays)[1].name, "");
}

TEST_F(Wrapper, APublishReportKeepsItsFirst511BytesAsText) {
  auto native = make();
  // 510 ASCII bytes, then a two-byte character cut after its first byte, then more.
  script().report = std::string(510, 'r') + "\xC3\xA9" + std::string(88, 's');
  auto report = native->publish_report();
  ASSERT_TRUE(report.ok());
  // Byte 511 is 0xC3, the first half of a character whose second half is cut off, so it turns into
  // U+FFFD. The result is 510 + 3 = 513 bytes long.
  EXPECT_EQ(*report, std::string(510, 'r') + "\xEF\xBF\xBD");
  script().report = "short";
  EXPECT_EQ(*native->publish_report(), "short");
}

TEST_F(Wrapper, ARecordingIsEmptyUntilFinishedThenItsBytesInOrder) {
  auto native = make();
  // For this one call status 5 is no failure: the result is ok and holds an empty optional, which
  // keeps "nothing yet" apart from an error.
  script().status = 5;
  auto none = native->recording();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  script().status = 0;
  script().recording = {1, 2, 3, 4, 5};
  auto some = native->recording();
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(**some, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(Wrapper, MicrophonesAreRememberedOnlyWhenThePlayerOpenedThem) {
  auto native = make();
  script().status = 7;
  EXPECT_FALSE(native->microphone_start(std::nullopt, 2).ok());
  EXPECT_TRUE(native->microphones().empty());
  script().status = 0;
  ASSERT_TRUE(native->microphone_start(std::string("alsa:mic"), 4).ok());
  ASSERT_TRUE(native->microphone_start(std::nullopt, 0).ok());
  EXPECT_EQ(native->microphones(), (std::set<uint32_t>{0, 4}));
  script().takeCalls();
  // A slot never started still reaches the player.
  EXPECT_TRUE(native->microphone_stop(9).ok());
  // Stops the remembered slots from the ordered set, hence 0 before 4 although 4 was started
  // first, and leaves the set empty. Slot 9 was never remembered, so it is stopped only by the
  // direct call.
  native->microphone_stop_all();
  EXPECT_TRUE(native->microphones().empty());
  EXPECT_EQ(script().takeCalls(),
            (std::vector<std::string>{"microphone_stop 9", "microphone_stop 0", "microphone_stop 4"}));
}

}  // namespace
}  // namespace tavrin::host_test
