/*
 * Drives the source commands (list, open, close, page load) against a real hub whose one source
 * kind is scripted, and checks the one-shot end notice on its own. The fixture registers the
 * scripted camera and opens through it; stopped routes, and closed sources where a test asks for
 * it, write into one journal, so that cleanup order can be compared as text. Connection ids come
 * from a single rising counter in the hub, which is why several tests expect exact numbers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "frames/sources.h"
#include "support/FakeKinds.h"

namespace tavrin::shell::frames {
namespace {

using testing::ScriptedKind;

struct SourceCommands : ::testing::Test {
  Registry registry;
  // Built from the registry, so it has to be declared after it: members are initialised in
  // declaration order.
  Frames frames{registry};
  std::shared_ptr<ScriptedKind> camera = std::make_shared<ScriptedKind>();
  std::vector<std::string> journal;  // what the player route and the cleanup did, in order

  // The registry gets the same shared object the tests hold, so a reason, list or refusal set
  // later still shows in the hub's next answer.
  void SetUp() override { registry.add_source_kind("camera", camera); }

  // Opens successfully as it stands, so a test that expects an error changes just the field it is
  // about.
  OpenRequest request(std::string kind = "camera") { return OpenRequest{std::move(kind), "", 64, 48, 30, {}}; }

  // A route for a slot, as the player host would build it, recording its stop.
  RouteFor slot(uint32_t number) {
    return [this, number] {
      // The number is handed on unchecked, so an out-of-range slot such as 16 is refused by
      // checked_route and not by this helper.
      return checked_route(number, [this, number] {
        PlayerRoute route;
        route.deliver = [](const Frame&) { return false; };
        route.stop = [this, number] { journal.push_back("route " + std::to_string(number) + " stopped"); };
        return route;
      });
    };
  }

  // Without a route the source opens for no player slot. The end watch is a dummy here; tests
  // about end notices call frames_open themselves.
  Result<Opened> open(const OpenRequest& what, const RouteFor& route = {}) {
    return frames_open(frames, what, route, [](std::vector<uint8_t>) { return true; }, unwatched());
  }
};

TEST_F(SourceCommands, KindsListEveryKindAndTargetAndAnEmptyRegistryListsNothing) {
  Registry empty;
  Frames none{empty};
  EXPECT_EQ(json_of(frames_kinds(none)).dump(), R"({"kinds":[],"targets":[]})");
  camera->reason = UnavailableReason::Denied;
  EXPECT_EQ(json_of(frames_kinds(frames)).dump(),
            R"({"kinds":[{"name":"camera","reason":"denied","supported":false}],"targets":[]})");
  // Asked anew on each call.
  camera->reason.reset();
  EXPECT_EQ(json_of(frames_kinds(frames)).dump(), R"({"kinds":[{"name":"camera","supported":true}],"targets":[]})");
}

TEST_F(SourceCommands, SourcesAreTheKindsOwnListAndNamesMatchByExactBytes) {
  // Listed out of order on purpose: a hub that sorted by id or label would swap the two.
  camera->listed = {{"/dev/video2", "B"}, {"/dev/video0", "A"}};
  auto listed = frames_sources(frames, "camera");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(json_of(*listed).dump(), R"([{"id":"/dev/video2","label":"B"},{"id":"/dev/video0","label":"A"}])");
  // Near misses: other case, a trailing blank, nothing, and a prefix. The error repeats the name
  // unchanged, so for the empty name it ends in a blank.
  for (std::string_view name : {"Camera", "camera ", "", "cam"}) {
    auto missing = frames_sources(frames, name);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "no frame source kind " + std::string(name));
  }
}

TEST_F(SourceCommands, APlayerSlotBelowSixteenOpensAndSixteenIsRefusedBeforeAnythingOpens) {
  auto refused = open(request(), slot(16));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSlotOutOfRange);
  EXPECT_EQ(camera->opens, 0);
  // The refused open spent no id, so the next one gets connection 1.
  EXPECT_EQ(frames.next_connection.load(), 0u);
  auto opened = open(request(), slot(15));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(json_of(*opened).dump(), R"({"connection":1,"inbound":"channel"})");
  frames.close(1);
  EXPECT_EQ(journal, std::vector<std::string>{"route 15 stopped"});
}

TEST_F(SourceCommands, TheKindIsLookedUpBeforeThePlayerSlot) {
  bool routeAsked = false;
  // Both the kind and the slot are wrong here, so the error that comes back shows which check ran
  // first.
  auto opened = open(request("screen"), [&]() -> Result<std::optional<PlayerRoute>> {
    routeAsked = true;
    return Error{std::string(kSlotOutOfRange)};
  });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "no frame source kind screen");
  EXPECT_FALSE(routeAsked);
}

TEST_F(SourceCommands, InboundIsAlwaysTheChannelAndErrorsOfTheOpenPassUnchanged) {
  auto withShared = request();
  withShared.shared_buffer = "anything";
  EXPECT_EQ(json_of(*open(withShared)).dump(), R"({"connection":1,"inbound":"channel"})");
  EXPECT_EQ(json_of(*open(request())).dump(), R"({"connection":2,"inbound":"channel"})");
  auto bad = request();
  // One above 60, a rate that the threads test opens with.
  bad.frames_per_second = 61;
  EXPECT_EQ(open(bad).error(), kRateOutOfRange);
  camera->refusal = "the camera offers neither YUYV nor MJPEG frames";
  EXPECT_EQ(open(request()).error(), "the camera offers neither YUYV nor MJPEG frames");
}

TEST_F(SourceCommands, APageLoadClosesEverythingInOrderAndIdsKeepRising) {
  auto note = [this](std::string what) { journal.push_back(std::move(what)); };
  camera->log->on_close = [note] { note("source closed"); };
  ASSERT_TRUE(open(request(), slot(2)).ok());
  ASSERT_TRUE(open(request()).ok());
  // Publications draw from the same counter as sources: the two opens took 1 and 2, so this is 3.
  const uint32_t publication = frames.take_connection();
  {
    std::lock_guard lock(frames.publications_mutex);
    frames.publications.emplace(publication, std::make_unique<testing::JournalPublication>(
                                                 [this, note](std::string what) {
                                                   // Runs inside the publication's stop and takes the
                                                   // names mutex, so the page load must not hold that
                                                   // mutex while it stops publications, or this thread
                                                   // would deadlock on itself.
                                                   std::lock_guard names(frames.target_names_mutex);
                                                   note(what + (frames.target_names.empty() ? ", names cleared"
                                                                                            : ", names kept"));
                                                 },
                                                 "ndi"));
  }
  {
    std::lock_guard lock(frames.target_names_mutex);
    // Without this entry the names would be empty from the start, and "names cleared" would prove
    // nothing.
    frames.target_names.emplace(publication, "ndi");
  }

  clear_for_page_load(frames, [note] { note("player publications stopped"); });

  // One note for the player publications, two source closes, one route stop (the second source has
  // no slot) and one publication stop. Asserted first because the lines below index into the
  // journal.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[0], "player publications stopped");
  // The order among sources is free; each source closes before its own route stops.
  std::vector<std::string> sources(journal.begin() + 1, journal.begin() + 4);
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"route 2 stopped", "source closed", "source closed"}));
  EXPECT_EQ(journal[4], "publication ndi, names cleared");
  EXPECT_TRUE(frames.open_sources.empty());
  EXPECT_TRUE(frames.publications.empty());

  // Ids from before the page load must answer an error and never reach a newer source.
  for (uint32_t old : {1u, 2u}) EXPECT_EQ(frames.frames_ack(old).error(), "no open frame source " + std::to_string(old));
  auto next = open(request());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->connection, 4u);
}

TEST_F(SourceCommands, ASourceThatIsStillOpeningAtAPageLoadIsClosedWhenItsOpenReturns) {
  // Has to come before the thread starts: it also resets the flag that wait_entered waits for.
  camera->gate();
  std::optional<Result<Opened>> result;
  std::thread opener([&] { result.emplace(open(request(), slot(1))); });
  // From here the opener is held inside the kind's open, so the page load surely meets a half-open
  // connection.
  camera->wait_entered();
  clear_for_page_load(frames, {});
  // The route stops during the page load itself, not once the open returns. Reading the journal
  // unlocked is fine while the opener is still held at the gate.
  EXPECT_EQ(journal, std::vector<std::string>{"route 1 stopped"});
  camera->release();
  opener.join();
  EXPECT_EQ(result->error(), kClosedWhileOpening);
  // The kind did hand over a source, but the caller got an error and no id to close it with, so
  // the hub has to close it, exactly once.
  EXPECT_EQ(camera->log->closes, 1);
}

TEST(EndNotice, OnlyTheFirstEndIsSentFromWhicheverThreadCallsFirst) {
  // Guards the list even though one send is expected, so that a second send would show as a wrong
  // count and not as a data race.
  std::mutex mutex;
  std::vector<std::string> sent;
  auto watch = notify_once([&](const webview::Json& value) {
    std::lock_guard lock(mutex);
    sent.push_back(value.dump());
  });
  std::vector<std::thread> enders;
  // Each thread calls its own copy of the watch, so the copies must share the spent state. Even
  // numbers report true and odd ones false, hence either value may win.
  for (int i = 0; i < 8; ++i) enders.emplace_back([watch, i] { watch(i % 2 == 0); });
  for (auto& ender : enders) ender.join();
  watch(true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0] == "true" || sent[0] == "false") << sent[0];
}

TEST(EndNotice, AFailedSendSpendsTheNotice) {
  int calls = 0;
  auto watch = notify_once([&](const webview::Json&) {
    ++calls;
    // The exception must not leave the watch, and the second call must not try again: the count
    // stays at 1.
    throw std::runtime_error("the page is gone");
  });
  watch(false);
  watch(false);
  EXPECT_EQ(calls, 1);
}

TEST_F(SourceCommands, TheHubNeverWritesAnEndOfItsOwnAndASourceEndingTwiceSendsOne) {
  std::vector<std::string> ended;
  auto send = [](std::vector<uint8_t>) { return true; };
  ASSERT_TRUE(frames_open(frames, request(), {}, send,
                          notify_once([&](const webview::Json& value) { ended.push_back("first " + value.dump()); }))
                  .ok());
  // Copied now because the next open overwrites the camera's stored watch.
  const EndWatch firstEnd = camera->ended;  // what the first source holds
  ASSERT_TRUE(frames_open(frames, request(), {}, send,
                          notify_once([&](const webview::Json& value) { ended.push_back("second " + value.dump()); }))
                  .ok());
  // Closed by the web UI and by a page load: nothing on either end channel.
  frames.close(2);
  // Connection 2 was closed by its id; this closes connection 1, which is still open.
  clear_for_page_load(frames, {});
  EXPECT_TRUE(ended.empty());
  // A source that reports its end twice (its watch outlives the entry).
  firstEnd(true);
  firstEnd(false);
  EXPECT_EQ(ended, std::vector<std::string>{"first true"});
}

}  // namespace
}  // namespace tavrin::shell::frames
