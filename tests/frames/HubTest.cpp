/*
 * Checks the frame hub without a window or a page: opening and closing connections, the registry
 * of kinds, the mailbox between a source and its receiver, the message header and the producer
 * thread. In the fixture tests a scripted kind stands at one end and a log of sent bytes at the
 * other, with the hub between them. A mailbox has at most one frame in flight and keeps the newest
 * one behind it, so a test that wants another frame sent must acknowledge first. The fixture
 * builds a new hub for each test, so ids start at 1.
 */
#include <gtest/gtest.h>

#include <thread>

#include "frames/hub.h"
#include "support/FakeKinds.h"

namespace tavrin::shell::frames {
namespace {

using testing::ScriptedKind;
using testing::solid_frame;

// What a connection's send saw: each frame's bytes; `accept` false makes every send fail.
struct SentLog {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;
  // A refused send is still logged, so count() gives attempts, not deliveries.
  bool accept = true;

  // The closure points at this log, so the log must still exist whenever a frame is sent.
  Send send() {
    return [this](std::vector<uint8_t> bytes) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(bytes));
      return accept;
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// Reads four bytes, lowest first: 01 08 00 00 is 1 + 8 × 256 = 2049. The last byte is widened
// before its shift, since as an int a value from 0x80 up would run into the sign bit. The caller
// makes sure that offset + 3 is inside the message.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | uint32_t{bytes[offset + 3]} << 24;
}

struct HubFixture : ::testing::Test {
  // Declared before `frames`, which is constructed from it.
  Registry registry;
  Frames frames{registry};
  std::shared_ptr<ScriptedKind> kind = std::make_shared<ScriptedKind>();
  SentLog sent;

  // Hands the kind straight to the hub, so the registry is not consulted and "camera" merely
  // serves as the name in messages. The end of the source is not watched.
  Result<uint32_t> open(uint32_t width = 4, uint32_t height = 4, uint32_t rate = 30,
                        std::optional<PlayerRoute> route = std::nullopt) {
    return frames.open_kind(kind, "camera", "dev", width, height, rate, sent.send(), std::move(route), unwatched());
  }
};

using OpenKind = HubFixture;

// Both limits are tried from inside and outside: sides of 2048 and a rate of 60 open, 2049 and 61
// do not. The largest 32-bit width would show a check that went wrong on a wrapped or signed
// value.
TEST_F(OpenKind, SizesAndRatesOutsideTheirRangesAreRefusedBeforeAnIdIsTaken) {
  struct Row {
    uint32_t width, height, rate;
    std::string_view error;  // empty: opens
  };
  const Row rows[] = {
      {2048, 1, 60, ""},          {1, 2048, 1, ""},
      {0, 1, 30, kSideOutOfRange}, {2049, 1, 30, kSideOutOfRange},
      {1, 0, 30, kSideOutOfRange}, {1, 2049, 30, kSideOutOfRange},
      {1, 1, 0, kRateOutOfRange},  {1, 1, 61, kRateOutOfRange},
      {4294967295u, 1, 30, kSideOutOfRange},
  };
  // Grows with successful opens alone. The first two rows get ids 1 and 2, and the counter must
  // stay at 2 through the refused rows.
  uint32_t taken = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + "@" + std::to_string(row.rate));
    auto id = open(row.width, row.height, row.rate);
    if (row.error.empty()) {
      ASSERT_TRUE(id.ok()) << id.error();
      EXPECT_EQ(*id, ++taken);
      // Frees the place again; the next id still goes up.
      frames.close(*id);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error(), row.error);
    }
    // Despite its name the counter holds the last id given, not the one to come.
    EXPECT_EQ(frames.next_connection.load(), taken);
  }
  EXPECT_EQ(kind->opens, 2);
}

// Availability is checked before an id is taken, so the counter stays at 0 and the kind's open is
// not called. A kind that refuses during its open is the other case, tested next.
TEST_F(OpenKind, AnUnavailableKindFailsWithItsNameAndReasonBeforeAnIdIsTaken) {
  kind->reason = UnavailableReason::NotYet;
  auto id = open();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "camera is unavailable (NotYet)");
  EXPECT_EQ(frames.next_connection.load(), 0u);
  EXPECT_EQ(kind->opens, 0);
}

// The kind was asked and said no, so id 1 is spent although no connection came of it.
TEST_F(OpenKind, ARefusedOpenUsesItsIdLeavesNoEntryAndDoesNotStopTheRoute) {
  kind->refusal = "No such device (os error 19)";
  int stops = 0;
  PlayerRoute route;
  route.stop = [&] { ++stops; };
  auto id = open(4, 4, 30, route);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "No such device (os error 19)");
  EXPECT_EQ(frames.next_connection.load(), 1u);
  EXPECT_TRUE(frames.open_sources.empty());
  // The hub leaves the route alone when the source did not open.
  EXPECT_EQ(stops, 0);
  kind->refusal.clear();
  // With the refusal cleared the same kind opens, as 2 and not as 1.
  EXPECT_EQ(*open(), 2u);
}

// Sixteen connections may be open at once. The seventeenth attempt spends id 17 without reaching
// the kind, which is why its count of opens stays at 16. Closing 3 makes room, and the next open
// gets 18, not the freed 3.
TEST_F(OpenKind, TheSeventeenthOpenFailsAsIdSeventeenAndTheNextAfterACloseGetsEighteen) {
  for (uint32_t expected = 1; expected <= 16; ++expected) ASSERT_EQ(*open(), expected);
  auto refused = open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTooManyConnections);
  EXPECT_EQ(frames.next_connection.load(), 17u);
  EXPECT_EQ(kind->opens, 16);
  frames.close(3);
  EXPECT_EQ(kind->log->closes, 1);
  EXPECT_EQ(*open(), 18u);
}

// Holds the opener thread inside the kind's open, closes the connection from this thread, then
// lets the open finish. The opener must notice that its entry is gone and close the source it has
// just received.
TEST_F(OpenKind, AConnectionClosedWhileItsSourceOpensFailsTheOpenAndClosesTheSourceAtOnce) {
  std::vector<std::string> journal;
  std::mutex journalMutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(journalMutex);
    journal.push_back(std::move(what));
  };
  kind->log->on_close = [&] { note("source closed"); };
  PlayerRoute route;
  route.stop = [&] { note("route stopped"); };
  // Has to be set before the thread starts, or the open would run through without stopping.
  kind->gate();
  // Filled by the opener thread and read only after the join.
  std::optional<Result<uint32_t>> result;
  std::thread opener([&] { result.emplace(open(4, 4, 30, route)); });
  // Without this wait the close below could come before the id exists, and would then do nothing.
  kind->wait_entered();
  // The placeholder counts towards the limit and can be closed like an open source.
  EXPECT_EQ(frames.open_sources.size(), 1u);
  frames.close(1);
  // Marks the moment close() returned, so the journal shows what happened inside it and what came
  // after.
  note("closed");
  // Must come before the join, which would otherwise wait for ever.
  kind->release();
  opener.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), kClosedWhileOpening);
  EXPECT_EQ(kind->log->closes, 1);
  // The route stops within close(), as there is no source yet to stop before it. The source
  // follows once the open comes back.
  EXPECT_EQ(journal, (std::vector<std::string>{"route stopped", "closed", "source closed"}));
  EXPECT_TRUE(frames.open_sources.empty());
}

// With an open source the order is source first, then route, so no more frames are made for a
// route that has stopped.
TEST_F(OpenKind, CloseStopsTheSourceThenThePlayerRouteOnceAndAnUnknownIdDoesNothing) {
  std::vector<std::string> journal;
  kind->log->on_close = [&] { journal.push_back("source"); };
  PlayerRoute route;
  route.stop = [&] { journal.push_back("route"); };
  auto id = open(4, 4, 30, route);
  ASSERT_TRUE(id.ok());
  frames.close(99);
  frames.close(*id);
  // The second close finds no entry, so the journal below still has one line of each.
  frames.close(*id);
  EXPECT_EQ(journal, (std::vector<std::string>{"source", "route"}));
  auto ack = frames.frames_ack(*id);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error(), "no open frame source 1");
}

// The texture hook alone decides which open is used: the size, the rate and the kind are the same
// in both calls.
TEST_F(OpenKind, ARouteWithATextureHookOpensSharedAndOneWithoutOpensWatched) {
  PlayerRoute plain;
  ASSERT_TRUE(open(4, 4, 30, plain).ok());
  EXPECT_FALSE(kind->opened_shared);
  // Built whole: assigning into the empty optional afterwards made GCC warn of an uninitialised read.
  PlayerRoute shared{.deliver = {},
                     .stop = {},
                     .shared = PlayerRoute::Shared{[](const SharedTexture&) { return true; }, AdapterId{1, 2}}};
  ASSERT_TRUE(open(4, 4, 30, shared).ok());
  EXPECT_TRUE(kind->opened_shared);
}

// Lists the kinds by the bytes of their names: "Zebra" comes before "camera" because Z is 0x5A and
// c is 0x63. "screen" appears once, with the second kind's reason.
TEST(FramesRegistry, ASecondKindUnderANameReplacesTheFirstAndNamesAreInByteOrder) {
  Registry registry;
  auto first = std::make_shared<ScriptedKind>();
  auto second = std::make_shared<ScriptedKind>();
  second->reason = UnavailableReason::Missing;
  registry.add_source_kind("screen", first);
  registry.add_source_kind("ndi", std::make_shared<ScriptedKind>());
  registry.add_source_kind("camera", std::make_shared<ScriptedKind>());
  registry.add_source_kind("Zebra", std::make_shared<ScriptedKind>());
  registry.add_source_kind("screen", second);
  // Targets are added through the locked view. They are kept apart from the source kinds, so "ndi"
  // can be in both lists.
  registry.with_lock([](Registry::Locked& locked) {
    locked.add_target("ndi", std::make_shared<testing::ScriptedTarget>());
  });
  EXPECT_EQ(json_of(registry.list()).dump(),
            R"({"kinds":[{"name":"Zebra","supported":true},{"name":"camera","supported":true},)"
            R"({"name":"ndi","supported":true},{"name":"screen","reason":"missing","supported":false}],)"
            R"("targets":[{"name":"ndi","supported":true}]})");
  EXPECT_EQ(registry.source_kind("screen").value(), second);
  // Names are matched with their case, and an unknown kind is an error with a message.
  auto missing = registry.source_kind("Camera");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no frame source kind Camera");
  EXPECT_NE(registry.publish_target("ndi"), nullptr);
  // "camera" exists as a source kind, which does not make it a target. An unknown target is a null
  // pointer, not an error.
  EXPECT_EQ(registry.publish_target("camera"), nullptr);
}

// A table of the mailbox's three states: idle, in flight, and in flight with a frame pending. For
// the third row frame 0 goes out, 1 is kept and 2 pushes 1 out, so one send and one replaced frame
// remain.
TEST(FramesMailbox, EachStateAndEventLeadsToItsNextStateAndEffect) {
  enum class Event { Frame, Ack };
  struct Row {
    std::string_view name;
    int frames_before;  // written before the event, from idle, with no ack
    Event event;
    bool in_flight, pending;
    size_t sent;  // sends in all, including those before the event
    uint64_t replaced;
  };
  const Row rows[] = {
      {"idle, frame: sent", 0, Event::Frame, true, false, 1, 0},
      {"in flight, frame: kept", 1, Event::Frame, true, true, 1, 0},
      {"in flight and pending, frame: older discarded", 2, Event::Frame, true, true, 1, 1},
      {"in flight, ack: idle", 1, Event::Ack, false, false, 1, 0},
      {"in flight and pending, ack: pending sent", 2, Event::Ack, true, false, 2, 0},
      {"idle, ack: nothing", 0, Event::Ack, false, false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SentLog sent;
    Mailbox mailbox(sent.send());
    uint8_t marker = 0;
    for (int i = 0; i < row.frames_before; ++i) mailbox.deliver({marker++});
    if (row.event == Event::Frame) {
      mailbox.deliver({marker++});
    } else {
      // Returns the running total of replaced frames, not whether anything was sent.
      EXPECT_EQ(mailbox.acknowledge(), row.replaced);
    }
    EXPECT_EQ(mailbox.in_flight(), row.in_flight);
    EXPECT_EQ(mailbox.pending(), row.pending);
    EXPECT_EQ(sent.count(), row.sent);
    EXPECT_EQ(mailbox.replaced(), row.replaced);
  }
}

// Frame 1 goes out at once, 2 waits, and 3 takes the place of 2. The acknowledgement then sends 3
// and reports the one frame lost.
TEST(FramesMailbox, ThreeFramesBeforeTheAckSendTheFirstThenTheThirdAndCountOneReplaced) {
  SentLog sent;
  Mailbox mailbox(sent.send());
  mailbox.deliver({1});
  mailbox.deliver({2});
  mailbox.deliver({3});
  EXPECT_EQ(mailbox.acknowledge(), 1u);
  ASSERT_EQ(sent.count(), 2u);
  EXPECT_EQ(sent.frames[0], std::vector<uint8_t>{1});
  EXPECT_EQ(sent.frames[1], std::vector<uint8_t>{3});
  // The next ack sends nothing; the following frame goes out at once; the count is never reset.
  EXPECT_EQ(mailbox.acknowledge(), 1u);
  EXPECT_EQ(sent.count(), 2u);
  mailbox.deliver({4});
  EXPECT_EQ(sent.count(), 3u);
  EXPECT_EQ(mailbox.acknowledge(), 1u);
}

// A frame that could not be sent will not be acknowledged, so keeping it in flight would block the
// connection for good.
TEST(FramesMailbox, ASendThatFailsLeavesTheConnectionFreeForTheNextFrame) {
  SentLog sent;
  sent.accept = false;
  Mailbox mailbox(sent.send());
  mailbox.deliver({1});
  EXPECT_FALSE(mailbox.in_flight());
  sent.accept = true;
  mailbox.deliver({2});  // not held back waiting for an ack of a frame that never left
  // The failed attempt with frame 1 and the successful one with frame 2.
  EXPECT_EQ(sent.count(), 2u);
  EXPECT_TRUE(mailbox.in_flight());
  // A pending frame whose send fails at the ack frees the connection too.
  mailbox.deliver({3});
  sent.accept = false;
  // Releases frame 2 and tries frame 3, which fails; it is dropped, not kept for another try.
  mailbox.acknowledge();
  EXPECT_FALSE(mailbox.in_flight());
  EXPECT_FALSE(mailbox.pending());
}

using FrameWriting = HubFixture;

// Follows three frames through the hub and checks the message by its bytes: sizes from 8, the
// source's own size from 16, the frame number at 24, the connection at 28, pixels from 32.
TEST_F(FrameWriting, TwoByTwoFramesBecome48ByteMessagesNumberedPerConnection) {
  auto id = open();
  ASSERT_TRUE(id.ok());
  for (int i = 0; i < 3; ++i) {
    auto frame = solid_frame(2, 2, static_cast<uint8_t>(10 + i));
    frame.source_width = 640;
    frame.source_height = 480;
    kind->write(std::move(frame));
    // Needed after each write. Otherwise frame 1 would wait, frame 2 would replace it, and a
    // single message would be sent.
    ASSERT_TRUE(frames.frames_ack(*id).ok());
  }
  ASSERT_EQ(sent.count(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& bytes = sent.frames[i];
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TVFR");
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 0);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0);
    EXPECT_EQ(u32At(bytes, 8), 2u);
    EXPECT_EQ(u32At(bytes, 12), 2u);
    EXPECT_EQ(u32At(bytes, 16), 640u);
    EXPECT_EQ(u32At(bytes, 20), 480u);
    EXPECT_EQ(u32At(bytes, 24), i);
    EXPECT_EQ(u32At(bytes, 28), *id);
    // The first and the last pixel byte, 32 + 16 - 1 = 47, to show that the pixels fill the
    // message to its end.
    EXPECT_EQ(bytes[32], 10 + i);
    EXPECT_EQ(bytes[47], 10 + i);
    // What the shell writes, the shell reads back.
    auto header = read_header(bytes);
    ASSERT_TRUE(header.ok()) << header.error();
    EXPECT_EQ(*header, (FrameHeader{2, 2, 640, 480, i, *id}));
  }
}

// The receiver sees a gap in the numbers where a broken frame was dropped.
TEST_F(FrameWriting, AFrameWhosePixelsDoNotMatchItsSizeIsDroppedButUsesItsNumber) {
  auto id = open();
  auto bad = solid_frame(2, 2);
  // One byte short of the 2 × 2 × 4 = 16 that the size calls for.
  bad.pixels.resize(15);
  ::testing::internal::CaptureStderr();
  kind->write(std::move(bad));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "a frame source sent a frame whose size does not match its pixels\n");
  EXPECT_EQ(sent.count(), 0u);
  kind->write(solid_frame(2, 2));
  ASSERT_EQ(sent.count(), 1u);
  // Number 0 went to the dropped frame.
  EXPECT_EQ(u32At(sent.frames[0], 24), 1u);
  (void)id;
}

// The player is offered the frame before it is numbered, so what it takes leaves no gap for the
// page.
TEST_F(FrameWriting, AFrameThePlayerTakesSendsNothingAndUsesNoNumber) {
  std::atomic<bool> playerTakes = true;
  std::atomic<int> offered = 0;
  PlayerRoute route;
  route.deliver = [&](const Frame& frame) {
    EXPECT_EQ(frame.width, 2u);
    offered++;
    return playerTakes.load();
  };
  ASSERT_TRUE(open(4, 4, 30, route).ok());
  kind->write(solid_frame(2, 2));
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(sent.count(), 0u);
  playerTakes = false;  // no player runs: the page gets it, numbered from 0
  kind->write(solid_frame(2, 2));
  ASSERT_EQ(sent.count(), 1u);
  // The second frame written, but the first meant for the page.
  EXPECT_EQ(u32At(sent.frames[0], 24), 0u);
}

TEST_F(FrameWriting, FramesOfAClosedConnectionReachNobodyAndItsAckIsRefused) {
  auto id = open();
  frames.close(*id);
  kind->write(solid_frame(2, 2));  // the writer still holds the mailbox: the first frame leaves
  // Kept as pending behind the first. The closed connection can no longer be acknowledged, so it
  // stays there and the count remains 1.
  kind->write(solid_frame(2, 2));
  EXPECT_EQ(sent.count(), 1u);
  auto ack = frames.frames_ack(*id);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error(), "no open frame source " + std::to_string(*id));
}

TEST(FrameHeaderReading, EachCheckAnswersItsMessage) {
  // A well-formed message with zeroed pixels; the rows then spoil it in one place.
  auto frame = [](uint32_t w, uint32_t h, size_t pixels) {
    auto bytes = encode_frame(Frame{std::vector<uint8_t>(pixels), w, h, w, h}, 0, 0);
    return bytes;
  };
  struct Row {
    std::string_view name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string_view error;
  };
  // The header's numbers are stored lowest byte first. Clearing byte 8 turns a width of 2 into 0,
  // and 0x01 and 0x08 at bytes 20 and 21 make a source height of 1 + 8 × 256 = 2049.
  const Row rows[] = {
      {"31 bytes", [](auto& b) { b.resize(31); }, "a frame starts with its 32-byte header"},
      {"bad magic", [](auto& b) { b[3] = 'X'; }, "a frame header starts with TVFR"},
      {"version 2", [](auto& b) { b[4] = 2; }, "a frame header is version 1"},
      {"format 1", [](auto& b) { b[5] = 1; }, "a frame is RGBA8, format 0"},
      {"reserved byte 6", [](auto& b) { b[6] = 1; }, "a frame header's reserved bytes are zero"},
      {"reserved byte 7", [](auto& b) { b[7] = 0x80; }, "a frame header's reserved bytes are zero"},
      {"width 0", [](auto& b) { b[8] = 0; }, "a frame is 1 to 2048 pixels a side"},
      {"source height 2049", [](auto& b) { b[20] = 0x01, b[21] = 0x08; }, "a frame is 1 to 2048 pixels a side"},
      {"2x2 with 15 bytes", [](auto& b) { b.pop_back(); }, "a 2x2 frame is its header and 16 bytes of pixels"},
      {"2x2 with 17 bytes", [](auto& b) { b.push_back(0); }, "a 2x2 frame is its header and 16 bytes of pixels"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so one row's damage does not carry over to the next.
    auto bytes = frame(2, 2, 16);
    row.edit(bytes);
    auto header = read_header(bytes);
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error(), row.error);
  }
}

// The number and the connection have no forbidden value, even with all bits set. The sizes are
// tried at both ends: 2048 × 2048 with 16,777,216 bytes of pixels, and 1 × 1 with 4.
TEST(FrameHeaderReading, AnyFrameNumberAndConnectionAreAcceptedAtTheLargestSize) {
  auto bytes = encode_frame(Frame{std::vector<uint8_t>(size_t{2048} * 2048 * 4), 2048, 2048, 2048, 2048},
                            0xFFFFFFFFu, 0xFFFFFFFFu);
  auto header = read_header(bytes);
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(*header, (FrameHeader{2048, 2048, 2048, 2048, 0xFFFFFFFFu, 0xFFFFFFFFu}));
  auto small = encode_frame(Frame{std::vector<uint8_t>(4), 1, 1, 1, 1}, 0, 0);
  EXPECT_TRUE(read_header(small).ok());
}

// The loop ends only through the flag it is handed, so close() has to clear that flag.
TEST(FramesProducer, CloseStopsTheThreadAndAFailureInsideItEndsItQuietly) {
  std::atomic<int> loops = 0;
  auto producer = Producer::start([&](const std::atomic<bool>& running) {
    while (running.load()) {
      loops++;
      std::this_thread::yield();
    }
  });
  while (loops.load() == 0) std::this_thread::yield();
  // Must come before the test returns, since the thread counts in a local variable by reference.
  producer->close();
  const int after = loops.load();
  EXPECT_EQ(loops.load(), after);
  // An exception that leaves a std::thread's function ends the whole process, so the producer has
  // to catch it.
  auto failing = Producer::start([](const std::atomic<bool>&) { throw std::runtime_error("broken"); });
  failing->close();
  // A second close is allowed, also after the thread has ended by itself.
  failing->close();
}

}  // namespace
}  // namespace tavrin::shell::frames
