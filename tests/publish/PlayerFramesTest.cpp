// Frames pushed into the player's slots, and the player's view published into a publication.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frames/publications.h"
#include "frames/wire.h"
#include "support/RecordingTarget.h"

namespace tavrin::shell::frames {
namespace {

using testing::RecordingTarget;

// The comparison is by exact bytes, so "Camera" and "camera\t" are refused. The predicate is
// handed to read_player_push, which makes the accepted kinds here independent of the platform the
// test runs on.
bool fiveKinds(std::string_view text) {
  return text == "camera" || text == "screen" || text == "ndi" || text == "spout" || text == "syphon";
}

std::vector<uint8_t> pushBytes(uint32_t width, uint32_t height) {
  // The source size is twice the frame size, so a reader that mixed the two up would be noticed:
  // 960 × 960 states 1920 × 1920. The frame number 77 and the connection 88 are not looked at by
  // these tests.
  Frame frame{std::vector<uint8_t>(size_t{width} * height * 4, 5), width, height, width * 2, height * 2};
  return encode_frame(frame, 77, 88);
}

TEST(PlayerPush, SlotAndKindHeadersAreReadInOrder) {
  struct Case {
    // An empty optional leaves the header out, which is not the same as a header with no text: a
    // missing slot is told to name its header, an empty one that it isn't a whole slot.
    std::optional<std::string> kind;
    std::optional<std::string> slot;
    std::string error;  // empty: read
    uint32_t want_slot = 0;
  };
  // The delete character is joined on as a char because the escape \x7f followed by "era" would
  // take the e as another hex digit. A value holding it gets the same answer as a missing header.
  const std::string with_delete = std::string("cam") + char(127) + "era";
  // A slot passes three steps, each with its own message: the header must be readable text, the
  // text must be a whole number that fits in 32 bits, and the number must be below 16. So "7\n"
  // fails the first, 4294967296 the second and 4294967295 the third. A leading plus or zero is
  // accepted, a space on either side is not.
  const Case cases[] = {
      {"camera", "7", "", 7},
      {"camera", "+7", "", 7},
      {"camera", "07", "", 7},
      {"syphon", "15", "", 15},
      {"screen", "0", "", 0},
      {"camera", "-1", "a frame for the player names a whole slot"},
      {"camera", "", "a frame for the player names a whole slot"},
      {"camera", "+", "a frame for the player names a whole slot"},
      {"camera", "7 ", "a frame for the player names a whole slot"},
      {"camera", " 7", "a frame for the player names a whole slot"},
      {"camera", "\t7", "a frame for the player names a whole slot"},
      {"camera", "0x7", "a frame for the player names a whole slot"},
      {"camera", "4294967296", "a frame for the player names a whole slot"},
      {"camera", "4294967295", "a live source's slot is below 16"},
      {"camera", "16", "a live source's slot is below 16"},
      {"camera", std::string("7\n"), "a frame for the player names its x-frames-slot"},
      {"camera", std::nullopt, "a frame for the player names its x-frames-slot"},
      {"Camera", "7", "a frame for the player is a camera's, a screen's, NDI's, Spout's or Syphon's"},
      {"camera\t", "7", "a frame for the player is a camera's, a screen's, NDI's, Spout's or Syphon's"},
      {"", "7", "a frame for the player is a camera's, a screen's, NDI's, Spout's or Syphon's"},
      {with_delete, "7", "a frame for the player names its x-frames-kind"},
      {std::string("camera\xc3\xa9"), "7", "a frame for the player names its x-frames-kind"},
      {std::nullopt, "7", "a frame for the player names its x-frames-kind"},
      // The kind is read before the slot.
      {"Camera", "-1", "a frame for the player is a camera's, a screen's, NDI's, Spout's or Syphon's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.kind ? *c.kind : "(none)") << " / " << (c.slot ? *c.slot : "(none)"));
    // The unrelated header is present in each case and must not disturb the reading.
    std::map<std::string, std::string> headers{{"x-other", "1"}};
    if (c.kind) headers["x-frames-kind"] = *c.kind;
    if (c.slot) headers["x-frames-slot"] = *c.slot;
    // The 2 × 1 frame is sound in each case, so a refusal can come from the headers alone.
    auto push = read_player_push(pushBytes(2, 1), headers, fiveKinds);
    if (c.error.empty()) {
      ASSERT_TRUE(push) << push.error();
      EXPECT_EQ(push->slot, c.want_slot);
      EXPECT_EQ(push->kind, *c.kind);
    } else {
      ASSERT_FALSE(push);
      EXPECT_EQ(push.error(), c.error);
    }
  }
}

TEST(PlayerPush, TheFrameIsCheckedAndCopiedAfterTheHeaders) {
  const std::map<std::string, std::string> headers{{"x-frames-kind", "ndi"}, {"x-frames-slot", "3"}};
  // 960 is the largest side accepted, so this frame sits exactly on the limit in both directions.
  auto frame = read_player_push(pushBytes(960, 960), headers, fiveKinds);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->frame.width, 960u);
  EXPECT_EQ(frame->frame.height, 960u);
  EXPECT_EQ(frame->frame.source_width, 1920u);
  EXPECT_EQ(frame->frame.source_height, 1920u);
  EXPECT_EQ(frame->frame.pixels, std::vector<uint8_t>(size_t{960} * 960 * 4, 5));

  // One pixel too many is tried on each side in turn, with the other side small, so that neither
  // check can stand in for the other.
  for (auto [width, height] : {std::pair{961u, 10u}, {10u, 961u}}) {
    auto refused = read_player_push(pushBytes(width, height), headers, fiveKinds);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a frame for the player is at most 960 pixels a side");
  }
  // The header reader's messages pass unchanged; a bad header still loses to bad headers of the request.
  auto truncated = pushBytes(2, 2);
  // A 2 × 2 frame takes 32 + 16 = 48 bytes; dropping one leaves 47.
  truncated.pop_back();
  auto short_frame = read_player_push(truncated, headers, fiveKinds);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error(), "a 2x2 frame is its header and 16 bytes of pixels");
  // Both the frame and the slot are wrong here, and the slot's message wins, which shows that the
  // headers are judged before the frame is decoded.
  auto slot_first = read_player_push(truncated, {{"x-frames-kind", "ndi"}, {"x-frames-slot", "16"}}, fiveKinds);
  ASSERT_FALSE(slot_first);
  EXPECT_EQ(slot_first.error(), "a live source's slot is below 16");
}

// The registry is declared before the Frames because it is passed to their constructor. Two
// targets are registered so that tests can check that publications on one are not taken for the
// other.
class PlayerPublish : public ::testing::Test {
 protected:
  Registry registry;
  std::shared_ptr<Frames> frames = std::make_shared<Frames>(registry);
  std::shared_ptr<RecordingTarget> ndi = std::make_shared<RecordingTarget>();
  std::shared_ptr<RecordingTarget> other = std::make_shared<RecordingTarget>();
  std::vector<std::string> calls;
  // Holds the callback last handed to start_copy. A test calls it to act as the player delivering
  // a drawn frame.
  std::shared_ptr<const PublishSend> deliver;

  void SetUp() override {
    registry.add_publish_target("ndi", ndi);
    registry.add_publish_target("other", other);
  }
  uint32_t start(const std::string& target) {
    auto id = publish_start(*frames, PublishStart{target, "show", 64, 64, 30, {}, {}});
    EXPECT_TRUE(id) << id.error();
    // Ids begin at 1, so 0 stands for a failed start and matches no publication.
    return id ? *id : 0;
  }
  // A player host without a GPU adapter: copies only.
  PlayerPublishing copying() {
    PlayerPublishing player;
    // The outer optional is filled and the inner one empty: the host answers, but has no adapter
    // to share a texture through. In other tests the outer one is empty too, and start_copy is
    // then still asked.
    player.running_adapter = [] { return std::optional<std::optional<AdapterId>>(std::optional<AdapterId>()); };
    // The lambda writes into the fixture, so a PlayerPublishing made here must not be used after
    // the test's fixture is gone.
    player.start_copy = [this](uint32_t id, PlayerPublishing::SharedSend send, uint32_t rate, uint32_t side) {
      calls.push_back("copy " + std::to_string(id) + " " + std::to_string(rate) + " " + std::to_string(side));
      deliver = std::move(send);
      return player::done();
    };
    return player;
  }
};

TEST_F(PlayerPublish, TakesTheNewestOpenPublicationOnTheTarget) {
  const uint32_t first = start("ndi");
  const uint32_t second = start("ndi");
  // This start is newer than both others but belongs to another target, so picking the newest id
  // of the whole table would fail the test.
  start("other");
  auto id = player_publish(frames, "ndi", 30, 960, copying());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, second);
  ASSERT_TRUE(publish_stop(*frames, second, nullptr));
  // With the second stopped, the lookup falls back to the first. It starts nothing by itself, so
  // the journal below still holds a single copy.
  EXPECT_EQ(player_publication(*frames, "ndi"), first);
  EXPECT_EQ(calls, std::vector<std::string>{"copy " + std::to_string(second) + " 30 960"});
}

TEST_F(PlayerPublish, WithoutAPublicationOnTheTargetNothingIsAsked) {
  start("other");
  auto id = player_publish(frames, "ndi", 30, 960, copying());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "no ndi publication is open for the player");
  // The target's name is matched by exact bytes and repeated in the message as it was given.
  auto exact = player_publish(frames, "NDI", 30, 960, copying());
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error(), "no NDI publication is open for the player");
  EXPECT_TRUE(calls.empty());
}

TEST_F(PlayerPublish, TheHostsRefusalIsAnswered) {
  start("ndi");
  PlayerPublishing player = copying();
  player.running_adapter = [] { return std::optional<std::optional<AdapterId>>(); };
  // The refusal comes from start_copy itself and must reach the caller unchanged.
  player.start_copy = [](uint32_t, PlayerPublishing::SharedSend, uint32_t, uint32_t) -> Status {
    return Error{"the player is not running"};
  };
  auto id = player_publish(frames, "ndi", 30, 960, player);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "the player is not running");
}

TEST_F(PlayerPublish, WithAnAdapterThePublicationIsAskedForATextureAtTheViewSize) {
  const uint32_t id = start("ndi");
  PlayerPublishing player = copying();
  player.running_adapter = [] { return std::optional<std::optional<AdapterId>>(AdapterId{4098, 29695}); };
  player.view_size = [] { return std::pair<uint32_t, uint32_t>{800, 600}; };
  std::optional<std::optional<SharedTexture>> answered;
  // The size callback stands between host and publication: the host calls it with the view's size,
  // and it asks the publication for a texture. Answering nullopt means the shared route can't be
  // used, which makes player_publish go on to start_copy; a Status settles the matter.
  player.start_shared = [&](uint32_t connection, PlayerPublishing::SizeCallback size, uint32_t width, uint32_t height,
                            PlayerPublishing::SharedSend, uint32_t, uint32_t) -> std::optional<Status> {
    EXPECT_EQ(connection, id);
    answered = size(width, height);
    if (!*answered) return std::nullopt;
    calls.push_back("shared");
    return player::done();
  };
  // No texture: the view goes out as copies.
  ASSERT_TRUE(player_publish(frames, "ndi", 60, 2000, player));
  // The outer optional shows that the size callback ran, the inner one that it had no texture to
  // give.
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered);
  auto* publication = ndi->started.front();
  ASSERT_EQ(publication->shared_asked.size(), 1u);
  EXPECT_EQ(publication->shared_asked[0].first, (AdapterId{4098, 29695}));
  EXPECT_EQ(publication->shared_asked[0].second, (std::pair<uint32_t, uint32_t>{800, 600}));
  EXPECT_EQ(calls, std::vector<std::string>{"copy " + std::to_string(id) + " 60 2000"});

  // A publication that offers a texture gets the shared route instead.
  publication->texture = SharedTexture{1, 800, 600, 0, 0, 0};
  calls.clear();
  // The same publication is asked again, now with a texture to offer. A single "shared" proves
  // that start_copy was not called as well.
  ASSERT_TRUE(player_publish(frames, "ndi", 60, 960, player));
  EXPECT_EQ(calls, std::vector<std::string>{"shared"});
}

TEST_F(PlayerPublish, TheDeliverCallbackNumbersFramesAcrossPublications) {
  const uint32_t first = start("ndi");
  const uint32_t second = start("other");
  ASSERT_TRUE(player_publish(frames, "ndi", 30, 960, copying()));
  // The pointer is copied because the next player_publish replaces deliver.
  auto to_first = deliver;
  ASSERT_TRUE(player_publish(frames, "other", 30, 960, copying()));
  auto to_second = deliver;

  Frame frame{std::vector<uint8_t>(2 * 3 * 4, 1), 2, 3, 20, 30};
  auto state = (*to_first)(frame);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->frames, 1u);
  ASSERT_TRUE((*to_second)(frame));
  ASSERT_TRUE((*to_first)(frame));
  ASSERT_EQ(ndi->log->headers.size(), 2u);
  // All deliveries draw on one counter in Frames: the first publication gets number 0, the other
  // 1, and the first again 2. A gap in one publication's numbers is therefore normal.
  EXPECT_EQ(ndi->log->headers[0], (FrameHeader{2, 3, 20, 30, 0, first}));
  EXPECT_EQ(ndi->log->headers[1], (FrameHeader{2, 3, 20, 30, 2, first}));
  EXPECT_EQ(other->log->headers.at(0), (FrameHeader{2, 3, 20, 30, 1, second}));

  // A frame that does not fill its size uses no number and reaches nobody.
  Frame short_frame{std::vector<uint8_t>(23, 1), 2, 3, 2, 3};
  auto refused = (*to_first)(short_frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a frame the player drew does not fill its size");
  EXPECT_EQ(frames->next_player_frame.load(), 3u);

  ndi->started.front()->refusal = "the NDI sender has stopped";
  auto taken = (*to_first)(frame);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the NDI sender has stopped");

  ASSERT_TRUE(publish_stop(*frames, first, nullptr));
  // The callback looks its publication up by id at each call, so a stop in between gives an
  // ordinary error.
  auto gone = (*to_first)(frame);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no open publication " + std::to_string(first));
  // The hub's state gone with the application: the callback outlives it harmlessly.
  frames.reset();
  // The second publication was never stopped. Had the callback kept the Frames alive, this frame
  // would have been accepted; it gets the message of a closed id instead.
  auto without = (*to_second)(frame);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "no open publication " + std::to_string(second));
}

}  // namespace
}  // namespace tavrin::shell::frames
