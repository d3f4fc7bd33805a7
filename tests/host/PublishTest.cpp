// Publishing the player's view over the scripted table: the sink records and their clamps, the relay
// between the player's callbacks and a publication, and the attachments that outlive a player.
#include <cerrno>
#include <system_error>

#include "PublishSupport.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
using shell::frames::SharedTexture;

// The same function words the statuses in the code under test, so these tests check which status
// was reported and not how it is phrased.
std::string statusText(uint32_t status) { return player::describe_status(status); }

// The relay of a copy sink started outside a player, as `attach` starts it.
std::unique_ptr<publish::Relay> startedRelay(const std::shared_ptr<RecordingPublication>& publication) {
  // A relay that could not start comes back as null, so callers assert on the pointer before they
  // use it.
  auto relay = publish::Relay::start(publication->send());
  EXPECT_TRUE(relay.ok());
  return relay ? std::move(*relay) : nullptr;
}

// Asks for the tally as the player does. 99 is no tally value, so a callback that wrote nothing
// can be told from one that wrote -1, 0 or 1.
std::pair<int32_t, int32_t> tallyOf(void* relay) {
  int32_t program = 99;
  int32_t preview = 99;
  publish::on_tally(relay, &program, &preview);
  return {program, preview};
}

TEST(PublishTargets, OnlyTheThreeNamesAreTargets) {
  // Names match exactly, with neither case folded nor spaces trimmed. The numbers are the keys
  // that `attached_connections` uses, so an "ndi" publication is found there under 2.
  const std::vector<std::pair<const char*, std::optional<int32_t>>> cases = {
      {"spout", 0}, {"syphon", 1}, {"ndi", 2}, {"NDI", std::nullopt}, {"ndi ", std::nullopt}, {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(publish::target_number(name), number) << name;
}

TEST_F(PublishingFixture, CopySinksAreClampedAndOnlyNdiCarriesTheTally) {
  start();
  struct Case {
    const char* target;
    uint32_t rate;
    uint32_t side;
    uint32_t wantRate;
    uint32_t wantSide;
    bool tally;
  };
  // A copy sink's rate is kept within 1 to 30 and its side within 1 to 960: 45 and 2000 become 30
  // and 960, 0 and 0 become 1 and 1. Repeated targets replace their earlier sink on the same
  // player.
  const std::vector<Case> cases = {
      {"ndi", 0, 0, 1, 1, true},         {"ndi", 45, 2000, 30, 960, true}, {"spout", 30, 960, 30, 960, false},
      {"syphon", 31, 961, 30, 960, false}, {"spout", 1, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.rate) + " " + std::to_string(c.side));
    auto publication = std::make_shared<RecordingPublication>();
    ASSERT_TRUE(publish::start_running(state_.get(), c.target, 1, publication->send(), c.rate, c.side).ok());
    const auto [target, sink] = attaches().back();
    EXPECT_EQ(target, static_cast<uint32_t>(*publish::target_number(c.target)));
    // The size is written as a number because `sizeof` would follow a changed record layout
    // without any test noticing.
    EXPECT_EQ(sink.size, 120u);
    EXPECT_NE(sink.user, nullptr);
    EXPECT_EQ(sink.mode, 0u);
    EXPECT_EQ(sink.framesPerSecond, c.wantRate);
    EXPECT_EQ(sink.maxSide, c.wantSide);
    EXPECT_EQ(sink.frame, &publish::on_frame);
    // No texture is shared, so there is no copy into one to be told about.
    EXPECT_EQ(sink.copied, nullptr);
    EXPECT_EQ(sink.state, c.tally ? &publish::on_tally : nullptr);
    EXPECT_EQ(sink.released, &publish::on_release);
    EXPECT_EQ(sink.texture.size, 56u);
    const auto* texture = reinterpret_cast<const uint8_t*>(&sink.texture);
    // Apart from its 4-byte size field, the 56-byte texture record must be zero in a copy sink.
    EXPECT_TRUE(std::all_of(texture + 4, texture + 56, [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(PublishingFixture, SharedSinksTakeTheTargetsTextureAndUpToSixty) {
  start();
  struct Case {
    uint32_t rate;
    uint32_t side;
    uint32_t wantRate;
    uint32_t wantSide;
  };
  // Shared sinks may run at up to 60 frames a second, so 45 stays and 61 becomes 60; the side has
  // the same bounds as in a copy sink.
  const std::vector<Case> cases = {{0, 0, 1, 1}, {45, 2000, 45, 960}, {61, 960, 60, 960}, {60, 1, 60, 1}};
  // The handle has bits set in both halves, so one cut to 32 bits on its way into the sink would
  // be noticed.
  const SharedTexture texture{0x1122334455667788ull, 640, 360, 1, 0xAB, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.side));
    auto publication = std::make_shared<RecordingPublication>();
    auto target = std::make_shared<RecordingTarget>(texture);
    auto targetFor = std::make_shared<const std::function<std::shared_ptr<shell::frames::SharedTarget>(
        uint32_t, uint32_t)>>([target](uint32_t, uint32_t) { return target; });
    auto share = publish::ViewShare::start(targetFor, 640, 360, publication->send(), c.rate, c.side);
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(publish::start_shared_running(state_.get(), "ndi", 3, std::move(share)).ok());
    const auto [number, sink] = attaches().back();
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(sink.mode, 1u);
    EXPECT_EQ(sink.framesPerSecond, c.wantRate);
    EXPECT_EQ(sink.maxSide, c.wantSide);
    EXPECT_EQ(sink.frame, &publish::on_hybrid_frame);
    EXPECT_EQ(sink.copied, &publish::on_copied);
    // Even for "ndi", a shared sink carries no tally callback; the tally goes with copy sinks.
    EXPECT_EQ(sink.state, nullptr);
    EXPECT_EQ(sink.released, &publish::on_shared_release);
    EXPECT_EQ(sink.texture.size, 56u);
    EXPECT_EQ(sink.texture.kind, 1u);
    EXPECT_EQ(sink.texture.handle, 0x1122334455667788ull);
    EXPECT_EQ(sink.texture.width, 640u);
    EXPECT_EQ(sink.texture.height, 360u);
    EXPECT_EQ(sink.texture.reserved0, 0xABu);
    EXPECT_EQ(sink.texture.syncKind, 2u);
    // The checked fields end at byte 32; the 24 bytes up to the record's size of 56 are to stay
    // zero.
    const auto* tail = reinterpret_cast<const uint8_t*>(&sink.texture) + 32;
    EXPECT_TRUE(std::all_of(tail, tail + 24, [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(PublishingFixture, WithoutARunningPlayerNothingStartsAndTheSendFunctionIsDropped) {
  auto publication = std::make_shared<RecordingPublication>();
  // A null state and a state whose player was not started get the same answer.
  for (player::PlayerState* state : {static_cast<player::PlayerState*>(nullptr), state_.get()}) {
    auto answer = publish::start_running(state, "ndi", 1, publication->send(), 30, 960);
    EXPECT_EQ(answer.error(), "the player is not running");
  }
  // The target's name is checked before the player: no player runs here, yet the answer is about
  // the name.
  EXPECT_EQ(publish::start_running(state_.get(), "x", 1, publication->send(), 30, 960).error(),
            "the player publishes no x");
  // One reference is the test's own. It is checked without waiting, so a failed start must not
  // leave a relay thread that still holds the send function.
  EXPECT_EQ(publication.use_count(), 1);

  // A shared start without a player drops the share and with it the target.
  auto target = std::make_shared<RecordingTarget>(SharedTexture{});
  auto targetFor = std::make_shared<const std::function<std::shared_ptr<shell::frames::SharedTarget>(
      uint32_t, uint32_t)>>([target](uint32_t, uint32_t) { return target; });
  // The share is moved into the call, so a refusal destroys it along with the send function and
  // the target it holds.
  EXPECT_EQ(publish::start_shared_running(state_.get(), "spout", 1,
                                          publish::ViewShare::start(targetFor, 1, 1, publication->send(), 30, 960))
                .error(),
            "the player is not running");
  EXPECT_EQ(publication.use_count(), 1);
  // The outer optional is empty because there is no player to ask, which differs from a player
  // that cannot name its adapter.
  EXPECT_EQ(publish::running_adapter(state_.get()), std::nullopt);
  EXPECT_TRUE(publish::attached_connections().empty());
  EXPECT_TRUE(attaches().empty());
}

TEST_F(PublishingFixture, AViewShareNeedsATargetAtThatSize) {
  auto publication = std::make_shared<RecordingPublication>();
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  auto none = std::make_shared<const std::function<std::shared_ptr<shell::frames::SharedTarget>(uint32_t, uint32_t)>>(
      [&asked](uint32_t w, uint32_t h) {
        asked.emplace_back(w, h);
        return nullptr;
      });
  // Without a target there is no share, and the factory is asked once, at the given size, with no
  // second try at another.
  EXPECT_EQ(publish::ViewShare::start(none, 640, 360, publication->send(), 45, 2000), nullptr);
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{640, 360}}));
  EXPECT_EQ(publication.use_count(), 1);

  auto target = std::make_shared<RecordingTarget>(SharedTexture{});
  auto some = std::make_shared<const std::function<std::shared_ptr<shell::frames::SharedTarget>(uint32_t, uint32_t)>>(
      [target](uint32_t, uint32_t) { return target; });
  auto share = publish::ViewShare::start(some, 640, 360, publication->send(), 45, 2000);
  ASSERT_NE(share, nullptr);
  // The share remembers the size its target was made for; a later resize compares the view with it
  // to see whether anything has to change.
  EXPECT_EQ(share->held.width, 640u);
  EXPECT_EQ(share->held.height, 360u);
  EXPECT_EQ(share->held.target, target);
  // Kept as asked: each sink clamps for itself.
  EXPECT_EQ(share->frames_per_second, 45u);
  EXPECT_EQ(share->max_side, 2000u);
}

TEST(PublishRelay, TheTallyIsMinusOneUntilReportedAndAfterAStateWithoutOne) {
  auto publication = std::make_shared<RecordingPublication>();
  auto relay = startedRelay(publication);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(tallyOf(relay.get()), std::make_pair(-1, -1));

  const std::vector<uint8_t> pixels(2 * 2 * 4, 9);
  const TavrinPlayerFrame frame = playerFrame(pixels, 2, 2);
  struct Step {
    RecordingPublication::Answer answer;
    std::pair<int32_t, int32_t> tally;
  };
  // The steps share one relay, so each starts from the tally the one before left. A state without
  // a tally takes {0, 1} back to {-1, -1}, while a failed send changes nothing.
  const std::vector<Step> steps = {
      {tallied(true, false), {1, 0}},
      {tallied(false, true), {0, 1}},
      {shell::frames::PublishState{}, {-1, -1}},
      {tallied(true, true), {1, 1}},
      // A failed send leaves the last tally.
      {failedSend("the publication is gone"), {1, 1}},
  };
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < steps.size(); i++) {
    publication->answer(steps[i].answer);
    publish::on_frame(relay.get(), &frame, 0);
    // The count runs over all steps. Waiting for each send to begin also keeps the next frame from
    // replacing this one in the mailbox.
    ASSERT_TRUE(publication->waitForSends(i + 1));
    // The tally is written after the send returns.
    EXPECT_TRUE(waitFor([&] { return tallyOf(relay.get()) == steps[i].tally; })) << "step " << i;
  }
  relay.reset();
  testing::internal::GetCapturedStderr();

  int32_t program = 5;
  int32_t preview = 6;
  // With a null relay or either result pointer null, nothing is written, not even through the
  // pointer that is valid, so 5 and 6 survive all three calls.
  publish::on_tally(nullptr, &program, &preview);
  auto other = startedRelay(publication);
  publish::on_tally(other.get(), nullptr, &preview);
  publish::on_tally(other.get(), &program, nullptr);
  EXPECT_EQ(std::make_pair(program, preview), std::make_pair(5, 6));
}

TEST(PublishRelay, OnlyPackedFramesWithPixelsAreCopiedWhole) {
  auto publication = std::make_shared<RecordingPublication>();
  auto relay = startedRelay(publication);
  ASSERT_NE(relay, nullptr);
  // Two pixels take 8 bytes and each row has 4 more, so a row is 12 bytes instead of width times 4
  // and the frame is dropped.
  std::vector<uint8_t> padded(3 * (2 * 4 + 4), 1);
  const TavrinPlayerFrame paddedFrame = playerFrame(padded, 2, 3, 2 * 4 + 4);
  publish::on_frame(relay.get(), &paddedFrame, 0);
  TavrinPlayerFrame noPixels = playerFrame(padded, 2, 3);
  noPixels.pixels = nullptr;
  publish::on_frame(relay.get(), &noPixels, 0);
  publish::on_frame(relay.get(), nullptr, 0);
  publish::on_frame(nullptr, &noPixels, 0);

  std::vector<uint8_t> packed(2 * 3 * 4);
  // Each of the 24 bytes has its own value, so a shifted or shortened copy would not compare
  // equal.
  for (size_t i = 0; i < packed.size(); i++) packed[i] = static_cast<uint8_t>(i);
  const TavrinPlayerFrame frame = playerFrame(packed, 2, 3);
  publish::on_frame(relay.get(), &frame, 77);
  // This is the first send although `on_frame` was called five times: the padded frame, the one
  // without pixels and the two calls with a null argument were dropped.
  ASSERT_TRUE(publication->waitForSends(1));
  auto sent = publication->frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pixels, packed);
  EXPECT_EQ(sent[0].width, 2u);
  EXPECT_EQ(sent[0].height, 3u);
  // `playerFrame` sets the source to twice the frame's size, so a source size mixed up with the
  // frame's own would show here.
  EXPECT_EQ(sent[0].source_width, 4u);
  EXPECT_EQ(sent[0].source_height, 6u);
  // Nothing dropped entered the mailbox.
  EXPECT_EQ(relay->latest()->replaced(), 0u);

  // Later frames, of the same size and of another, arrive whole too (the relay readies buffers for them).
  std::vector<std::vector<uint8_t>> later = {std::vector<uint8_t>(2 * 3 * 4, 0xEE), std::vector<uint8_t>(4, 0x11),
                                             std::vector<uint8_t>(4, 0x22)};
  // The sizes go from 24 bytes to 4 and then repeat, so a buffer kept from the larger frame must
  // not leave old bytes behind the smaller one.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{2, 3}, {1, 1}, {1, 1}};
  for (size_t i = 0; i < later.size(); i++) {
    const TavrinPlayerFrame next = playerFrame(later[i], sizes[i].first, sizes[i].second);
    publish::on_frame(relay.get(), &next, 0);
    // One frame was sent before this loop, so the first of these is the second send.
    ASSERT_TRUE(publication->waitForSends(2 + i));
    EXPECT_EQ(publication->frames().back().pixels, later[i]) << i;
  }
}

TEST(PublishRelay, ASlowPublicationGetsOnlyTheNewestFrame) {
  auto publication = std::make_shared<RecordingPublication>();
  auto relay = startedRelay(publication);
  ASSERT_NE(relay, nullptr);
  // Held before the first frame, so the relay thread stays inside that send while later frames
  // arrive.
  publication->hold();
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<TavrinPlayerFrame> frames;
  for (uint8_t value = 1; value <= 4; value++) pixels.emplace_back(4, value);
  // `playerFrame` stores just a pointer to the bytes, so `pixels` has to live as long as these
  // frames are used.
  for (const auto& bytes : pixels) frames.push_back(playerFrame(bytes, 1, 1));
  publish::on_frame(relay.get(), &frames[0], 0);
  // Without this wait the first frame might still be in the mailbox, and the second would replace
  // it there.
  ASSERT_TRUE(publication->waitForSends(1));
  // The first is in the send; the next three wait in turn, each replacing the one before.
  for (size_t i = 1; i < 4; i++) publish::on_frame(relay.get(), &frames[i], 0);
  // Frame 2 enters an empty mailbox, 3 replaces 2 and 4 replaces 3: two replacements, after which
  // 4 is the one left to send.
  EXPECT_EQ(relay->latest()->replaced(), 2u);
  publication->letGo();
  ASSERT_TRUE(publication->waitForSends(2));
  auto sent = publication->frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].pixels, pixels[0]);
  EXPECT_EQ(sent[1].pixels, pixels[3]);
}

TEST(PublishRelay, AFailedSendIsOneLineAndTheRelayGoesOn) {
  auto publication = std::make_shared<RecordingPublication>();
  auto relay = startedRelay(publication);
  ASSERT_NE(relay, nullptr);
  const std::vector<uint8_t> pixels(4, 1);
  const TavrinPlayerFrame frame = playerFrame(pixels, 1, 1);
  publication->answer(failedSend("no open publication 7"));
  testing::internal::CaptureStderr();
  publish::on_frame(relay.get(), &frame, 0);
  ASSERT_TRUE(publication->waitForSends(1));
  // `take` returns its answer under the same lock that counted the send, unless it is held. Once
  // `waitForSends` has seen the first send, its failure is fixed and the new answer applies to the
  // next frame.
  publication->answer(shell::frames::PublishState{});
  publish::on_frame(relay.get(), &frame, 0);
  ASSERT_TRUE(publication->waitForSends(2));
  relay.reset();
  // The line is written before the next take: once the second frame was taken, it is out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a frame the player drew was not published: no open publication 7\n");
}

TEST(PublishRelay, TheThreadEndsOnceItsSinkIsReleased) {
  // Counted before the relay exists, so its thread must be gone again for the count to fall back.
  const size_t before = threadsBefore();
  auto publication = std::make_shared<RecordingPublication>();
  auto relay = startedRelay(publication);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(publication.use_count(), 2);  // the relay thread's send function
  // `release()` hands the relay over to the callback, which owns and destroys it as it does when
  // the player lets go of a sink.
  publish::on_release(relay.release());
  // The thread holds the send function until it ends, and the callback may return before that, so
  // both effects are waited for.
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 1; }));
  EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }));
  publish::on_release(nullptr);
}

TEST(PublishRelay, AHybridCopiesToItsTargetAndFallsBackThroughItsRelay) {
  auto publication = std::make_shared<RecordingPublication>();
  auto target = std::make_shared<RecordingTarget>(SharedTexture{});
  // Made with plain `new` because `on_shared_release` takes ownership and destroys it, along with
  // its target reference and relay.
  auto* hybrid = new publish::Hybrid{target, startedRelay(publication)};
  // A copy the player made on the GPU goes to the target as its time stamp, without passing
  // through the relay.
  publish::on_copied(hybrid, 123);
  publish::on_copied(nullptr, 1);
  EXPECT_EQ(target->copies(), (std::vector<uint64_t>{123}));
  const std::vector<uint8_t> pixels(4, 3);
  const TavrinPlayerFrame frame = playerFrame(pixels, 1, 1);
  // When the player hands over pixels instead, they take the relay's path like those of a copy
  // sink; the two calls with a null argument add no frame.
  publish::on_hybrid_frame(hybrid, &frame, 0);
  publish::on_hybrid_frame(hybrid, nullptr, 0);
  publish::on_hybrid_frame(nullptr, &frame, 0);
  ASSERT_TRUE(publication->waitForSends(1));
  EXPECT_EQ(publication->frames().size(), 1u);
  publish::on_shared_release(hybrid);
  publish::on_shared_release(nullptr);
  // The target's reference goes with the hybrid itself and is checked at once, while the
  // publication's is held by the relay thread and has to be waited for.
  EXPECT_EQ(target.use_count(), 1);
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 1; }));
}

TEST_F(PublishingFixture, FramesOfAnAcceptedSinkReachThePublicationAndItsTallyThePlayer) {
  start();
  auto publication = std::make_shared<RecordingPublication>();
  publication->answer(tallied(true, false));
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 4, publication->send(), 30, 960).ok());
  // The rest goes through the function pointers and user pointer in the record, as a player would
  // use them, which tests how the sink was put together.
  const auto sink = attaches().back().second;
  const std::vector<uint8_t> pixels(8 * 4, 200);
  const TavrinPlayerFrame frame = playerFrame(pixels, 4, 2);
  sink.frame(sink.user, &frame, 1);
  ASSERT_TRUE(publication->waitForSends(1));
  int32_t program = -1;
  int32_t preview = -1;
  // The relay writes the tally after the send has returned, so the first questions may still be
  // answered with -1.
  EXPECT_TRUE(waitFor([&] {
    sink.state(sink.user, &program, &preview);
    return program == 1;
  }));
  // 0 means that the publication reported no preview; -1 would mean that it reported no tally at
  // all.
  EXPECT_EQ(preview, 0);
  EXPECT_EQ(publication->frames()[0].pixels, pixels);
}

TEST_F(PublishingFixture, ASecondPublicationForATargetReplacesTheFirst) {
  start();
  auto first = std::make_shared<RecordingPublication>();
  auto second = std::make_shared<RecordingPublication>();
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 1, first->send(), 30, 960).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 2, second->send(), 30, 960).ok());
  // The map goes from target to connection: target 2, "ndi", now belongs to connection 2.
  EXPECT_EQ(publish::attached_connections(), (std::map<int32_t, uint32_t>{{2, 2}}));
  // The player let go of the first sink once, when the second replaced it.
  EXPECT_EQ(releases(), (std::vector<void*>{attaches()[0].second.user}));
  EXPECT_TRUE(waitFor([&] { return first.use_count() == 1; }));
  publishCalls();

  // Connection 1 lost its target to connection 2, so stopping it late must not detach the sink
  // that took its place.
  publish::stop_connection(state_.get(), 1);
  EXPECT_TRUE(publishCalls().empty());
  EXPECT_EQ(publish::attached_connections(), (std::map<int32_t, uint32_t>{{2, 2}}));

  // A connection that has no attachment: nothing at all.
  publish::stop_connection(state_.get(), 99);
  EXPECT_TRUE(publishCalls().empty());

  publish::stop_connection(state_.get(), 2);
  EXPECT_EQ(publishCalls(), (std::vector<std::string>{"publish_detach"}));
  EXPECT_TRUE(publish::attached_connections().empty());
  // The first sink was released when it was replaced, the second by this detach.
  EXPECT_EQ(releases().size(), 2u);
  EXPECT_TRUE(waitFor([&] { return second.use_count() == 1; }));
}

TEST_F(PublishingFixture, StoppingEveryConnectionDetachesEachTargetAndReportsFailures) {
  start();
  auto publication = std::make_shared<RecordingPublication>();
  // Connection 1 holds two targets and connection 2 one, so there are three attachments to detach,
  // not two.
  ASSERT_TRUE(publish::start_running(state_.get(), "spout", 1, publication->send(), 30, 960).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 1, publication->send(), 30, 960).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "syphon", 2, publication->send(), 30, 960).ok());
  publishCalls();
  // One status for one call: the first detach answers 7 and the other two succeed. The failure
  // gives one line, does not keep the others from being detached, and its attachment is forgotten
  // as well.
  script().statusesOf["publish_detach"] = {7};
  testing::internal::CaptureStderr();
  publish::stop_every(state_.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the player did not stop publishing: " + statusText(7) + "\n");
  EXPECT_EQ(publishCalls(), (std::vector<std::string>(3, "publish_detach")));
  EXPECT_TRUE(publish::attached_connections().empty());
}

TEST_F(PublishingFixture, WithoutAPlayerStoppingOnlyForgets) {
  start();
  auto publication = std::make_shared<RecordingPublication>();
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 1, publication->send(), 30, 960).ok());
  stop();
  // The destroyed player released its sink.
  EXPECT_EQ(releases().size(), 1u);
  publishCalls();
  // There is no player to send a detach to, so this just drops the record kept for the next
  // player, and with it the last hold on the send function.
  publish::stop_connection(state_.get(), 1);
  EXPECT_TRUE(publishCalls().empty());
  EXPECT_TRUE(publish::attached_connections().empty());
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 1; }));
}

TEST_F(PublishingFixture, APlayerStartedAgainGetsTheSamePublications) {
  start();
  auto spout = std::make_shared<RecordingPublication>();
  auto ndi = std::make_shared<RecordingPublication>();
  ASSERT_TRUE(publish::start_running(state_.get(), "spout", 5, spout->send(), 45, 2000).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 6, ndi->send(), 12, 480).ok());
  // A copy taken now, since the script goes on adding the new player's sinks to the same list.
  const auto before = attaches();
  stop();
  start();

  const auto after = attaches();
  // Two sinks from the first player and two from the second, with nothing asked of `start_running`
  // in between.
  ASSERT_EQ(after.size(), 4u);
  for (size_t i = 0; i < 2; i++) {
    // Sinks are attached again in target order, spout before ndi, which is also the order of the
    // first starts, so entry 2 + i belongs with entry i.
    EXPECT_EQ(after[2 + i].first, before[i].first);
    // The clamped values come back the same: 45 and 2000 as 30 and 960 for spout, 12 and 480
    // unchanged for ndi.
    EXPECT_EQ(after[2 + i].second.framesPerSecond, before[i].second.framesPerSecond);
    EXPECT_EQ(after[2 + i].second.maxSide, before[i].second.maxSide);
    EXPECT_EQ(after[2 + i].second.state, before[i].second.state);
  }
  // Each old sink was released exactly once, by the destroyed player.
  EXPECT_EQ(releases(), (std::vector<void*>{before[0].second.user, before[1].second.user}));
  EXPECT_EQ(publish::attached_connections(), (std::map<int32_t, uint32_t>{{0, 5}, {2, 6}}));

  const std::vector<uint8_t> pixels(4, 8);
  const TavrinPlayerFrame frame = playerFrame(pixels, 1, 1);
  // Entry 3 is the new ndi sink. Its frame reaching `ndi` shows that the new relay was given the
  // send function kept from the first start.
  after[3].second.frame(after[3].second.user, &frame, 0);
  ASSERT_TRUE(ndi->waitForSends(1));
}

TEST_F(PublishingFixture, APublicationThatCannotBeAttachedAgainIsForgotten) {
  start();
  auto publication = std::make_shared<RecordingPublication>();
  ASSERT_TRUE(publish::start_running(state_.get(), "spout", 5, publication->send(), 30, 960).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 6, publication->send(), 30, 960).ok());
  stop();
  // Attached again in target order: spout is refused, ndi taken.
  script().statusesOf["publish_attach"] = {5};
  testing::internal::CaptureStderr();
  start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the player did not resume publishing: " + statusText(5) + "\n");
  // The refused spout is dropped and would not be tried on a later player, while ndi is still
  // attached under its connection.
  EXPECT_EQ(publish::attached_connections(), (std::map<int32_t, uint32_t>{{2, 6}}));
}

TEST_F(PublishingFixture, ARefusedAttachRecordsNothingAndLeavesNoRelayThread) {
  start();
  // Taken after the player has started, so that the relay thread is the one difference being
  // watched.
  const size_t before = threadsBefore();
  auto publication = std::make_shared<RecordingPublication>();
  script().statusesOf["publish_attach"] = {4};
  auto answer = publish::start_running(state_.get(), "ndi", 1, publication->send(), 30, 960);
  EXPECT_EQ(answer.error(), statusText(4));
  EXPECT_TRUE(publish::attached_connections().empty());
  // A refused sink did not become the player's, so no release comes from it; the relay has to be
  // freed on the caller's side.
  EXPECT_TRUE(releases().empty());
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 1; }));
  EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }));

  // A shared sink refused: the hybrid goes, with its target reference and relay.
  auto target = std::make_shared<RecordingTarget>(SharedTexture{});
  auto targetFor = std::make_shared<const std::function<std::shared_ptr<shell::frames::SharedTarget>(
      uint32_t, uint32_t)>>([target](uint32_t, uint32_t) { return target; });
  // The earlier status was used up by the first attach, so the second refusal needs its own.
  script().statusesOf["publish_attach"] = {4};
  answer = publish::start_shared_running(state_.get(), "spout", 2,
                                         publish::ViewShare::start(targetFor, 8, 8, publication->send(), 60, 960));
  EXPECT_EQ(answer.error(), statusText(4));
  EXPECT_TRUE(publish::attached_connections().empty());
  EXPECT_EQ(target.use_count(), 2);  // the test's and the factory's
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 1; }));
  EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }));
}

TEST_F(PublishingFixture, ARelayThreadThatCannotStartIsAFailedAttach) {
  start();
  const size_t before = threadsBefore();
  // Stands for a system that is out of threads by throwing what `std::thread` throws then. The
  // starter is set for the process, and the fixture's TearDown puts the usual one back.
  publish::use_thread_starter_for_tests(
      [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); });
  auto publication = std::make_shared<RecordingPublication>();
  // Clears the calls recorded so far, so the empty list below speaks for this attach alone.
  publishCalls();
  auto answer = publish::start_running(state_.get(), "ndi", 1, publication->send(), 30, 960);
  EXPECT_EQ(answer.error(), "failed to spawn thread: Resource temporarily unavailable (os error 11)");
  // The relay is started before the player is asked, so when its thread fails the player hears
  // nothing and there is no sink to take back.
  EXPECT_TRUE(publishCalls().empty());
  EXPECT_TRUE(publish::attached_connections().empty());
  EXPECT_EQ(publication.use_count(), 1);
  EXPECT_LE(threadCount(), before);
}

TEST_F(PublishingFixture, TheAdapterIsAskedOfTheRunningPlayer) {
  start();
  // Two layers: the outer optional says that a player is running, the inner one that it named its
  // adapter.
  EXPECT_EQ(publish::running_adapter(state_.get()), std::make_optional(std::make_optional(std::make_pair(0x1234u, 0x5678u))));
  // A player that answers with an error leaves the outer value set and the inner one empty, unlike
  // the case without a player, where the outer is empty.
  script().statusesOf["gpu_adapter"] = {5};
  EXPECT_EQ(publish::running_adapter(state_.get()),
            std::make_optional(std::optional<std::pair<uint32_t, uint32_t>>()));
}

}  // namespace
}  // namespace tavrin::host_test
