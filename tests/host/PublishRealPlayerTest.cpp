// Publishing over the real player linked into the shell: it takes copy sinks, refuses shared textures on this
// platform, asks the relay for its tally when it reports, and releases each sink once when detached or
// destroyed.
#include "PublishSupport.h"
#include "RealPlayerPublishing.h"

namespace tavrin::host_test {
namespace {

class PublishRealPlayer : public RealPlayerPublishing {};

TEST_F(PublishRealPlayer, CopySinksAreTakenAndReleasedOnceOnDetach) {
  EXPECT_EQ(report(), "none");
  auto publication = std::make_shared<RecordingPublication>();
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 3, publication->send(), 45, 2000).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "spout", 4, publication->send(), 0, 0).ok());
  EXPECT_EQ(report(), "spout route cpu frames 0 skipped 0 failed 0; ndi route cpu frames 0 skipped 0 failed 0");
  EXPECT_EQ(publish::attached_connections(), (std::map<int32_t, uint32_t>{{0, 4}, {2, 3}}));

  publish::stop_connection(state_.get(), 3);
  EXPECT_EQ(report(), "spout route cpu frames 0 skipped 0 failed 0");
  // Every relay and re-attach has let go of the send function.
  publish::stop_connection(state_.get(), 4);
  EXPECT_EQ(report(), "none");
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 1; }));
}

TEST_F(PublishRealPlayer, SharedTexturesAreRefusedHereAndNothingIsKept) {
  const size_t before = threadsBefore();
  auto publication = std::make_shared<RecordingPublication>();
  auto target = std::make_shared<RecordingTarget>(shell::frames::SharedTexture{5, 64, 64, 0, 0, 0});
  auto targetFor = std::make_shared<const std::function<std::shared_ptr<shell::frames::SharedTarget>(
      uint32_t, uint32_t)>>([target](uint32_t, uint32_t) { return target; });
  auto answer = publish::start_shared_running(
      state_.get(), "syphon", 1, publish::ViewShare::start(targetFor, 64, 64, publication->send(), 60, 960));
  EXPECT_EQ(answer.error(), "this build or platform does not implement the call");
  EXPECT_TRUE(publish::attached_connections().empty());
  EXPECT_EQ(report(), "none");
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 1 && target.use_count() == 2; }));
  EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }));
}

TEST_F(PublishRealPlayer, ThePlayersDestructionReleasesEverySink) {
  // Counted on the send functions, which the relays and re-attaches hold: each relay thread lets go of its
  // copy when it ends, after the player released its sink, so only a wait can see that.
  auto publication = std::make_shared<RecordingPublication>();
  const publish::Send ndi = publication->send();
  const publish::Send syphon = publication->send();
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 3, ndi, 30, 960).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "syphon", 3, syphon, 30, 960).ok());
  {
    std::lock_guard lock(state_->running_mutex);
    state_->running_player.reset();
  }
  created_.reset();
  // Both relays let go; the two re-attaches, kept for the next player, hold their sends still.
  EXPECT_TRUE(waitFor([&] { return ndi.use_count() == 2 && syphon.use_count() == 2; }))
      << ndi.use_count() << " " << syphon.use_count();
  EXPECT_EQ(publish::attached_connections().size(), 2u);
  publish::stop_every(state_.get());
  EXPECT_EQ(ndi.use_count(), 1);
  EXPECT_EQ(syphon.use_count(), 1);
}

}  // namespace
}  // namespace tavrin::host_test
