// NDI send as the frames hub reaches it: the publish commands' operations on the target "ndi".
#include <gtest/gtest.h>

#include "frames/hub.h"
#include "frames/publications.h"
#include "frames/registry.h"
#include "frames/wire.h"
#include "hub/Send.h"

namespace ndihub_test {
namespace {

using ndi_test::eventually;
using ndi_test::fake;
namespace frames = tavrin::shell::frames;

// The member order matters: the hub is built from the registry, so the registry comes first, and
// the target added in the constructor uses the send object of the rig, which is destroyed last.
struct HubRig {
  SendRig rig;
  frames::Registry registry;
  frames::Frames hub{registry};
  HubRig() { registry.add_publish_target("ndi", std::make_shared<ndi_send::NdiTarget>(rig.send)); }
};

TEST(NdiSendThroughTheHub, StartPublishStateStop) {
  HubRig h;
  // The size given here, 32x16, is the limit that the frames below are held to.
  auto connection = frames::publish_start(h.hub, {"ndi", "hub out", 32, 16, 25, std::nullopt, std::nullopt});
  ASSERT_TRUE(connection) << connection.error();
  auto sent = frames::publish_frame(h.hub, frames::encode_frame({solid(32, 16), 32, 16, 32, 16}, 1, connection.value()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent.value().frames, 1u);
  // One column too wide for the 32x16 publication, though its pixels are complete. The refusal is
  // not counted: the state further down still shows 1 frame.
  auto refused = frames::publish_frame(h.hub, frames::encode_frame({solid(33, 16), 33, 16, 33, 16}, 2, connection.value()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a frame published to NDI fits in 32x16 and holds its pixels");

  // The receiver count is absent until the sender's first refresh fills it in, so the exact JSON
  // below can be compared only after this wait.
  ASSERT_TRUE(eventually([&] {
    auto state = frames::publish_state(h.hub, connection.value());
    return state && state->receivers.has_value();
  }));
  auto state = frames::publish_state(h.hub, connection.value());
  EXPECT_EQ(state->frames, 1u);
  EXPECT_EQ(state->tally, (frames::Tally{false, false}));
  EXPECT_EQ(frames::json_of(*state).dump(), R"({"frames":1,"tally":{"preview":false,"program":false},"receivers":0,"droppedAudio":0})");

  // The handle of the one sender created ties the destroy call at the end to this publication.
  auto created = ndi_test::calls_named(fake(), "NDIlib_send_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].texts[0], "hub out");
  auto stopped = frames::publish_stop(h.hub, connection.value(), [] {});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->frames, 1u);
  // A stopped connection is forgotten by the hub, so asking for its state gives nothing rather
  // than the last counts.
  EXPECT_EQ(frames::publish_state(h.hub, connection.value()), std::nullopt);
  EXPECT_EQ(calls_about("NDIlib_send_destroy", created[0].handle).size(), 1u);
}

TEST(NdiSendThroughTheHub, RefusedWhileTheSwitchIsOffAndForBadRates) {
  HubRig h;
  *h.rig.on = false;
  auto off = frames::publish_start(h.hub, {"ndi", "x", 32, 16, 25, std::nullopt, std::nullopt});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "ndi is unavailable (Off)");
  *h.rig.on = true;
  // The last two values are the sound tap and its rate. 7999 is one below the lowest rate
  // accepted, and it is checked because a tap is given.
  auto slow = frames::publish_start(h.hub, {"ndi", "x", 32, 16, 25, 4, 7999});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "NDI sound runs at 8000 to 192000 Hz, not 7999");
  auto tapped = frames::publish_start(h.hub, {"ndi", "x", 32, 16, 25, 4, std::nullopt});
  ASSERT_TRUE(tapped) << "48000 when no rate is given";
  // Three starts were tried but one sender exists, so neither the switched-off start nor the one
  // with the bad rate got as far as the runtime.
  EXPECT_TRUE(ndi_test::calls_named(fake(), "NDIlib_send_create").size() == 1u);
}

}  // namespace
}  // namespace ndihub_test
