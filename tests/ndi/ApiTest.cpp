// The runtime search (in processes of their own environment), the records the table's entries get, the
// operations' answers when entries are empty, and the texts at the boundary.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/Fake.h"
#include "TestPaths.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

using namespace tavrin::shell::ndi;
using ndi_test::calls_named;
using ndi_test::fake;
using ndi_test::fake_path;
using ndi_test::open_api;

// Runs the loader probe with exactly these environment entries and answers its first output line.
std::string probe(const std::vector<std::string>& env) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe, and the child closes the read end, which it does
  // not use.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  // Holds pointers into env's strings, so env must stay unchanged until the spawn. The list has to
  // end with a null.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string program = tavrin::test::testPath(NDI_LOADER_PROBE);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // A process of its own is needed because the dynamic loader takes LD_LIBRARY_PATH at program
  // start; changing it in the test process would not affect a later search.
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before reading, or read() would never report the
  // end of the output.
  close(pipefd[1]);
  std::string out;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  // Checked only after the pipe is drained and closed. Without a child the write end has no holder
  // left, so the loop above ends at once and no descriptor is lost.
  if (spawned != 0) return "spawn failed";
  int status = 0;
  // Collects the child so that it does not linger as a zombie.
  waitpid(pid, &status, 0);
  // Output without a newline is returned whole.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

// Each variant of the fake runtime lies in a folder of its own, so a folder name selects which
// symbols the loader will find.
std::string dir_of(const std::string& variant) { return tavrin::test::testPath(NDI_FAKE_DIR) + "/" + variant; }

// The sanitizers' runtime options travel to the probe, so that it runs as its parent does.
std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Nothing else is copied, so an NDI_RUNTIME_DIR_V6 or LD_LIBRARY_PATH set for the test run
    // cannot reach a case.
    if (entry.starts_with("ASAN_") || entry.starts_with("TSAN_") || entry.starts_with("UBSAN_") ||
        entry.starts_with("LSAN_")) {
      env.emplace_back(entry);
    }
  }
  return env;
}

// Each case runs the probe in a fresh process and compares its one line: the kind of table and the
// library's path, "missing" when no library was found, or "error" when one was found but gave no
// table.
TEST(NdiLoader, SearchOrderAndFailures) {
  // The process id keeps test processes running at the same time from sharing, and removing, one
  // folder.
  std::string empty = std::filesystem::temp_directory_path() / ("ndi-empty-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string expected;
  };
  // The order under test is the folder from the variable first, then the system search. A
  // candidate that fails is remembered but not final: v63null alone gives "error", while v63null
  // followed by old gives "basic".
  const Case cases[] = {
      {"no library anywhere is missing", {}, "missing"},
      {"an empty variable is unset", {"NDI_RUNTIME_DIR_V6="}, "missing"},
      {"an empty variable still lets the system search find one",
       {"NDI_RUNTIME_DIR_V6=", "LD_LIBRARY_PATH=" + dir_of("both")},
       "extended " + fake_path("both")},
      {"a folder without the library falls back to the system search",
       {"NDI_RUNTIME_DIR_V6=" + empty, "LD_LIBRARY_PATH=" + dir_of("old")},
       "basic " + fake_path("old")},
      {"the folder comes before the system search",
       {"NDI_RUNTIME_DIR_V6=" + dir_of("both"), "LD_LIBRARY_PATH=" + dir_of("old")},
       "extended " + fake_path("both")},
      {"both symbols give the extended table", {"NDI_RUNTIME_DIR_V6=" + dir_of("both")}, "extended " + fake_path("both")},
      {"the older symbol alone gives the basic table", {"NDI_RUNTIME_DIR_V6=" + dir_of("old")}, "basic " + fake_path("old")},
      {"a null v6_3 table is an error despite the older symbol", {"NDI_RUNTIME_DIR_V6=" + dir_of("v63null")}, "error"},
      {"no load symbol is an error", {"NDI_RUNTIME_DIR_V6=" + dir_of("nosymbols")}, "error"},
      {"a failed folder candidate gives way to the system search",
       {"NDI_RUNTIME_DIR_V6=" + dir_of("v63null"), "LD_LIBRARY_PATH=" + dir_of("old")}, "basic " + fake_path("old")},
      {"a folder without the library and nothing else is missing", {"NDI_RUNTIME_DIR_V6=" + empty}, "missing"},
  };
  for (const auto& c : cases) {
    auto env = base_env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    EXPECT_EQ(probe(env), c.expected) << c.what;
  }
  std::filesystem::remove_all(empty);
}

TEST(NdiLoader, NullV63TableNeverTriesTheOlderSymbol) {
  auto& control = fake("v63null");
  // Clears the recorded calls, so that the counts below cover this one opening.
  control.reset();
  auto opened = LoadedApi::open(fake_path("v63null"));
  ASSERT_TRUE(std::holds_alternative<LoadFailure>(opened));
  // found separates a library that was there but unusable from none at all, the probe's "error"
  // and "missing".
  EXPECT_TRUE(std::get<LoadFailure>(opened).found);
  EXPECT_EQ(calls_named(control, "NDIlib_v6_3_load").size(), 1u);
  EXPECT_TRUE(calls_named(control, "NDIlib_v6_load").empty());

  // The older symbol stays untouched on success too, when the library exports both.
  auto& both = fake("both");
  both.reset();
  auto api = open_api("both");
  EXPECT_TRUE(api->has_listener());
  EXPECT_TRUE(calls_named(both, "NDIlib_v6_load").empty());
}

// Reads a little-endian value of the record's bytes.
template <class T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
  // A range outside the record fails the test and yields zero instead of reading past the end.
  // memcpy is used because the bytes have no guaranteed alignment for T.
  T value{};
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Checks the raw bytes the fake received against fixed offsets, since the runtime reads these
// records by layout. Pointers are 8 bytes and aligned to 8, which explains the gaps: in the
// 24-byte finder record one flag at 0 is followed by pointers at 8 and 16.
TEST(NdiApi, RecordsCarryTheirFieldsAtTheirOffsets) {
  auto& control = fake();
  control.reset();
  auto api = open_api();

  // The length is given because a plain literal would end at the NUL: 12 characters, the NUL and
  // the B make 14.
  Handle finder = api->find_create({std::string("studio,Stage\0B", 14), std::nullopt});
  auto find = calls_named(control, "NDIlib_find_create_v2");
  ASSERT_EQ(find.size(), 1u);
  ASSERT_EQ(find[0].bytes.size(), 24u);
  EXPECT_EQ(at<uint8_t>(find[0].bytes, 0), 1);
  EXPECT_NE(at<uint64_t>(find[0].bytes, 8), 0u);
  EXPECT_EQ(at<uint64_t>(find[0].bytes, 16), 0u) << "absent extra addresses are null";
  EXPECT_EQ(find[0].texts[0], "studio,StageB") << "a NUL disappears and both sides stay";
  api->find_destroy(finder);

  Handle receiver = api->recv_create({"Cam", "", 10});
  auto recv = calls_named(control, "NDIlib_recv_create_v3");
  ASSERT_EQ(recv.size(), 1u);
  ASSERT_EQ(recv[0].bytes.size(), 40u);
  EXPECT_NE(at<uint64_t>(recv[0].bytes, 0), 0u);
  EXPECT_EQ(at<uint64_t>(recv[0].bytes, 8), 0u) << "an empty URL is passed as null";
  EXPECT_EQ(at<int32_t>(recv[0].bytes, 16), 2);
  // The third argument of recv_create arrives here unchanged; 10 is the value for sound only.
  EXPECT_EQ(at<int32_t>(recv[0].bytes, 20), 10);
  EXPECT_EQ(at<uint8_t>(recv[0].bytes, 24), 0);
  EXPECT_EQ(at<uint64_t>(recv[0].bytes, 32), 0u);
  EXPECT_EQ(recv[0].texts[0], "Cam");
  EXPECT_TRUE(api->recv_set_tally(receiver, true, false));
  auto tally = calls_named(control, "NDIlib_recv_set_tally");
  ASSERT_EQ(tally.size(), 1u);
  // One byte for each flag, in the order of the arguments.
  EXPECT_EQ(tally[0].bytes, (std::vector<uint8_t>{1, 0}));
  api->recv_destroy(receiver);

  Handle named = api->recv_create({std::string("Cam\0era", 7), "host:5960", 100});
  // The fake lists every call since the reset, so the second receiver is entry 1 and the third,
  // further down, is entry 2.
  recv = calls_named(control, "NDIlib_recv_create_v3");
  ASSERT_EQ(recv.size(), 2u);
  EXPECT_EQ(recv[1].texts[0], "Camera");
  EXPECT_EQ(recv[1].texts[1], "host:5960");
  EXPECT_EQ(at<int32_t>(recv[1].bytes, 20), 100);
  api->recv_destroy(named);

  Handle nameless = api->recv_create({"", "", 100});
  recv = calls_named(control, "NDIlib_recv_create_v3");
  EXPECT_EQ(at<uint64_t>(recv[2].bytes, 0), 0u) << "an empty name is passed as null";
  api->recv_destroy(nameless);

  Handle sender = api->send_create({"", std::nullopt});
  auto send = calls_named(control, "NDIlib_send_create");
  ASSERT_EQ(send.size(), 1u);
  ASSERT_EQ(send[0].bytes.size(), 24u);
  // Unlike a receiver's name, an empty one is passed as a pointer to an empty text, not as null.
  EXPECT_NE(at<uint64_t>(send[0].bytes, 0), 0u) << "a sender's name is always a text";
  EXPECT_EQ(send[0].texts[0], "");
  EXPECT_EQ(at<uint64_t>(send[0].bytes, 8), 0u);
  EXPECT_EQ(at<uint8_t>(send[0].bytes, 16), 0);
  EXPECT_EQ(at<uint8_t>(send[0].bytes, 17), 0);

  api->send_add_connection_metadata(sender, "<ndi_product/>");
  auto meta = calls_named(control, "NDIlib_send_add_connection_metadata");
  ASSERT_EQ(meta.size(), 1u);
  ASSERT_EQ(meta[0].bytes.size(), 24u);
  EXPECT_EQ(at<int32_t>(meta[0].bytes, 0), 0);
  EXPECT_EQ(at<int64_t>(meta[0].bytes, 8), INT64_MAX);
  EXPECT_EQ(meta[0].texts[0], "<ndi_product/>");

  auto tallyBytes = api->send_tally(sender);
  EXPECT_EQ(tallyBytes, std::make_pair(false, false));
  auto getTally = calls_named(control, "NDIlib_send_get_tally");
  ASSERT_EQ(getTally.size(), 1u);
  // The bytes were recorded as the call came in, so they show what was passed and not what the
  // runtime answered.
  EXPECT_EQ(getTally[0].bytes, (std::vector<uint8_t>{0, 0})) << "the tally is handed over cleared";
  EXPECT_EQ(getTally[0].texts[0], "0") << "time-out 0";

  auto source = api->send_source(sender);
  ASSERT_TRUE(source);
  // The source's name is the host followed by the sender's name in brackets, and that name is
  // empty here.
  EXPECT_EQ(source->first, control.host() + " ()");
  api->send_destroy(sender);

  Handle listener = api->listener_create("ds.local:5959");
  auto listen = calls_named(control, "NDIlib_listener_create");
  ASSERT_EQ(listen.size(), 1u);
  // Eight bytes are a single pointer, the address text.
  EXPECT_EQ(listen[0].bytes.size(), 8u);
  EXPECT_EQ(listen[0].texts[0], "ds.local:5959");
  api->listener_destroy(listener);

  Handle advertiser = api->advertiser_create("ds.local");
  EXPECT_NE(advertiser, nullptr);
  // The advertiser's own handle serves as the sender as well; the check is about the third
  // argument.
  EXPECT_TRUE(api->advertiser_add(advertiser, advertiser));
  auto add = calls_named(control, "NDIlib_send_advertiser_add_sender");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].texts[1], "1") << "added with true as the third argument";
  api->advertiser_destroy(advertiser);
}

TEST(NdiApi, TextsFromTheRuntimeAreDecodedLossily) {
  auto& control = fake();
  control.reset();
  auto api = open_api();
  // The literal is split because a hex escape takes every hex digit that follows, and would
  // swallow the 1.
  control.set_version("6.\xff" "1", false);
  // The three bytes are U+FFFD in UTF-8, put in place of the one invalid byte, while the text
  // around it stays.
  EXPECT_EQ(api->version(), "6.\xEF\xBF\xBD" "1");
  control.set_version("", true);
  EXPECT_EQ(api->version(), "");

  control.add_source(std::nullopt, std::string("10.0.0.1:5960"));
  // 0xC3 opens a two-byte sequence that never comes, so the name ends in a replacement character.
  control.add_source(std::string("Bad \xc3"), std::nullopt);
  Handle finder = api->find_create({});
  auto found = api->find_sources(finder);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Found{"", "10.0.0.1:5960"})) << "a null name is empty";
  EXPECT_EQ(found[1], (Found{"Bad \xEF\xBF\xBD", ""}));
  api->find_destroy(finder);

  fake_ndi::ListedSpec grouped{"A", "studio-a", 5960, {"Studio", "Stage"}, false};
  fake_ndi::ListedSpec ungrouped{"B", "", 0, {"ignored"}, true};
  control.set_listed({grouped, ungrouped});
  Handle listener = api->listener_create("ds");
  auto listed = api->listener_senders(listener);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (Listed{"A", "studio-a", {"Studio", "Stage"}, 5960}));
  EXPECT_EQ(listed[1], (Listed{"B", "", {}, 0})) << "a null group array gives no groups";
  api->listener_destroy(listener);
}

// Walks one receiver through the results without picture or sound: nothing waiting, metadata, and
// an error.
TEST(NdiApi, CaptureMapsTheFrameTypes) {
  auto& control = fake();
  control.reset();
  auto api = open_api();
  Handle receiver = api->recv_create({"Types", "", 100});
  EXPECT_EQ(api->recv_capture(receiver, 0).kind, Captured::Kind::Nothing);
  ASSERT_TRUE(control.push_metadata("Types", "<x/>"));
  auto meta = api->recv_capture(receiver, 1000);
  ASSERT_EQ(meta.kind, Captured::Kind::Metadata);
  EXPECT_STREQ(meta.metadata.data, "<x/>");
  // Captured metadata belongs to the runtime until it is given back here; the outstanding count
  // below would otherwise stay above zero.
  api->recv_free_metadata(receiver, meta.metadata);
  ASSERT_TRUE(control.push_error("Types"));
  // An error carries no data, so there is nothing to free.
  EXPECT_EQ(api->recv_capture(receiver, 1000).kind, Captured::Kind::Error);
  EXPECT_EQ(control.outstanding(), 0);
  api->recv_destroy(receiver);
}

// Opens a table whose entries are null. Each operation must notice that and answer as if the
// runtime had refused: null handles, false, zero or empty lists.
TEST(NdiApi, EmptyEntriesAnswerTheirFallbacks) {
  auto& control = fake("nulls");
  control.reset();
  auto api = open_api("nulls");
  EXPECT_FALSE(api->initialize());
  EXPECT_EQ(api->version(), "");
  // The exception among the yes-or-no answers: without a check to ask, the processor counts as
  // supported.
  EXPECT_TRUE(api->is_supported_cpu());
  EXPECT_EQ(api->find_create({}), nullptr);
  EXPECT_TRUE(api->find_sources(nullptr).empty());
  // Goes by the kind of table that was loaded, not by whether its listener entries are filled.
  EXPECT_TRUE(api->has_listener());
  EXPECT_EQ(api->listener_create("ds"), nullptr);
  EXPECT_TRUE(api->listener_senders(nullptr).empty());
  EXPECT_EQ(api->recv_create({"X", "", 100}), nullptr);
  // Error and not Nothing, so a caller polling for frames gives up instead of polling for ever.
  EXPECT_EQ(api->recv_capture(nullptr, 0).kind, Captured::Kind::Error);
  EXPECT_FALSE(api->recv_set_tally(nullptr, true, false));
  EXPECT_EQ(api->recv_no_connections(nullptr), 0);
  EXPECT_EQ(api->send_create({"X", std::nullopt}), nullptr);
  EXPECT_EQ(api->send_tally(nullptr), std::make_pair(false, false));
  EXPECT_EQ(api->send_no_connections(nullptr), 0);
  EXPECT_FALSE(api->send_source(nullptr));
  EXPECT_EQ(api->advertiser_create("ds"), nullptr);
  EXPECT_FALSE(api->advertiser_add(nullptr, nullptr));
  EXPECT_FALSE(api->advertiser_remove(nullptr, nullptr));
  api->destroy();
  api->send_add_connection_metadata(nullptr, "x");
  // Only the load itself reached the fake.
  for (const auto& call : control.calls()) EXPECT_EQ(call.name, "NDIlib_v6_3_load");
}

TEST(NdiApi, AnOlderTableHasNoListenerNorAdvertiser) {
  auto& control = fake("old");
  control.reset();
  auto api = open_api("old");
  EXPECT_FALSE(api->has_listener());
  EXPECT_EQ(api->listener_create("ds"), nullptr);
  // A handle that is not null shows that the empty answer comes from the table's kind and not from
  // a null check. It points nowhere, so it must never be read through.
  EXPECT_TRUE(api->listener_senders(reinterpret_cast<Handle>(1)).empty());
  EXPECT_EQ(api->advertiser_create("ds"), nullptr);
  EXPECT_FALSE(api->advertiser_add(reinterpret_cast<Handle>(1), reinterpret_cast<Handle>(2)));
  // Entries that the older table does have keep working.
  EXPECT_TRUE(api->initialize());
}

}  // namespace
