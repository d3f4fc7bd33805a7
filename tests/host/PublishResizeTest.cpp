// Shared-texture publications following the view's size over the scripted table: a burst of view changes
// resizes once, the size already held attaches nothing, and a failed resize forgets the publication.
#include "PublishSupport.h"
#include "StandInFramework.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace view = shell::player::view;
using shell::frames::SharedTexture;

// Blocking tasks wait here until the test runs them, all at once.
class HeldBlockingFramework : public StandInFramework {
 public:
  using StandInFramework::StandInFramework;
  // Queues the task without running it, so several resizes asked in a row are still pending
  // together when `runHeld` starts them.
  void spawn_blocking(webview::Task task) override {
    std::lock_guard lock(heldMutex_);
    held_.push_back(std::move(task));
  }
  // Runs what was queued so far and returns how many tasks that was, after the last of them has
  // ended.
  size_t runHeld() {
    std::vector<webview::Task> tasks;
    {
      std::lock_guard lock(heldMutex_);
      // The queue is emptied under the lock but run outside it, so a task that asks for another
      // blocking task does not deadlock; the new one waits for the next call.
      tasks = std::exchange(held_, {});
    }
    std::vector<std::thread> threads;
    for (auto& task : tasks) threads.emplace_back(std::move(task));
    for (auto& thread : threads) thread.join();
    // Moving the closures out leaves the vector's length as it was, so this is still the number of
    // tasks run.
    return tasks.size();
  }

 private:
  std::mutex heldMutex_;
  std::vector<webview::Task> held_;
};

class PublishResize : public PublishingFixture {
 protected:
  void SetUp() override {
    PublishingFixture::SetUp();
    // GLib ties ownership of a context to the acquiring thread, so the release in TearDown has to
    // run on this same thread.
    g_main_context_acquire(g_main_context_default());
    // The compositor calls are set for the process, not for one player, so TearDown withdraws them
    // before `compositor_` is destroyed.
    view::use_compositor(compositor_.calls_into());
  }
  void TearDown() override {
    // The runtime goes first, while the compositor calls and the player that its tasks may use are
    // still in place.
    runtime_.shutdown();
    view::use_compositor(std::nullopt);
    g_main_context_release(g_main_context_default());
    PublishingFixture::TearDown();
  }

  // Changes the recorded size under its mutex and nothing more: a publication follows when a
  // resize is asked for.
  void setView(double width, double height) {
    auto guard = player::lock(state_->view_mutex);
    state_->view.width = width;
    state_->view.height = height;
  }

  // A publication whose texture target is made at each size asked, except at `refused`.
  publish::TargetFor targetFor() {
    // The lambda captures the fixture and is kept with the attachment for later resizes, so the
    // base TearDown must empty the attachments before these members go.
    return std::make_shared<const std::function<std::shared_ptr<shell::frames::SharedTarget>(uint32_t, uint32_t)>>(
        [this](uint32_t width, uint32_t height) -> std::shared_ptr<shell::frames::SharedTarget> {
          std::lock_guard lock(askedMutex_);
          asked_.emplace_back(width, height);
          // An empty `refused_` compares unequal to every size, so unless a test sets it each size
          // gets a target.
          if (refused_ == std::make_pair(width, height)) return nullptr;
          return std::make_shared<RecordingTarget>(SharedTexture{7, width, height, 0, 0, 0});
        });
  }
  std::vector<std::pair<uint32_t, uint32_t>> asked() {
    std::lock_guard lock(askedMutex_);
    return asked_;
  }

  // A running player with a shared "spout" publication held at 640 × 360.
  void publishShared() {
    start();
    setView(640, 360);
    auto share = publish::ViewShare::start(targetFor(), 640, 360, publication_->send(), 60, 960);
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(publish::start_shared_running(state_.get(), "spout", 9, std::move(share)).ok());
    // Reading the calls also clears them, so a test sees just what follows its own view change.
    publishCalls();
  }

  webview::Runtime runtime_{1, 2};
  RecordingCompositor compositor_;
  std::shared_ptr<RecordingPublication> publication_ = std::make_shared<RecordingPublication>();
  std::mutex askedMutex_;
  std::vector<std::pair<uint32_t, uint32_t>> asked_;
  std::optional<std::pair<uint32_t, uint32_t>> refused_;
};

TEST_F(PublishResize, ABurstOfViewChangesResizesOnce) {
  publishShared();
  auto app = std::make_shared<HeldBlockingFramework>(state_, runtime_);
  setView(800, 450);
  for (int i = 0; i < 5; i++) publish::resize_when_settled(*app);
  // The requests are not merged when they are made: five tasks run, and four of them find nothing
  // to do.
  EXPECT_EQ(app->runHeld(), 5u);
  EXPECT_EQ(publishCalls(), (std::vector<std::string>{"publish_detach", "publish_attach"}));
  // The first size was asked by `ViewShare::start` in `publishShared`, the second by the one
  // resize that took effect.
  EXPECT_EQ(asked(), (std::vector<std::pair<uint32_t, uint32_t>>{{640, 360}, {800, 450}}));
  const auto sink = attaches().back().second;
  EXPECT_EQ(sink.mode, 1u);
  EXPECT_EQ(sink.texture.width, 800u);
  EXPECT_EQ(sink.texture.height, 450u);
  // The player lets go of the 640 × 360 sink once; the sink at the new size stays with it.
  EXPECT_EQ(releases(), (std::vector<void*>{attaches()[0].second.user}));

  // Settled again at the size now held: nothing.
  publish::resize_when_settled(*app);
  app->runHeld();
  EXPECT_TRUE(publishCalls().empty());
  EXPECT_EQ(publish::attached_connections(), (std::map<int32_t, uint32_t>{{0, 9}}));
}

TEST_F(PublishResize, OnlySharedPublicationsAtANewSizeAreTouched) {
  publishShared();
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 10, publication_->send(), 30, 960).ok());
  publishCalls();
  // The shared publication already holds 640 × 360 and the "ndi" one sends copies, so neither is
  // touched.
  publish::resize_every(state_.get());
  EXPECT_TRUE(publishCalls().empty());

  // The view's size is bounded and at least 1 by 1.
  setView(0, 20000);
  // Width 0 is raised to 1 and height 20000 lowered to 16384. One detach and one attach for two
  // publications show that the copy sink is left alone.
  publish::resize_every(state_.get());
  EXPECT_EQ(publishCalls(), (std::vector<std::string>{"publish_detach", "publish_attach"}));
  EXPECT_EQ(asked().back(), std::make_pair(1u, 16384u));

  // Without a player nothing is asked.
  stop();
  setView(100, 100);
  const size_t askedBefore = asked().size();
  publish::resize_every(state_.get());
  EXPECT_EQ(asked().size(), askedBefore);
  // Both attachments outlive the stopped player, ready for the next one.
  EXPECT_EQ(publish::attached_connections().size(), 2u);
}

TEST_F(PublishResize, NoTargetAtTheNewSizeFallsBackToCopiesAndStaysSo) {
  publishShared();
  refused_ = std::make_pair(320u, 180u);
  setView(320, 180);
  publish::resize_every(state_.get());
  EXPECT_EQ(publishCalls(), (std::vector<std::string>{"publish_detach", "publish_attach"}));
  EXPECT_EQ(attaches().back().second.mode, 0u);
  // The publication asked for 60 frames a second, which a shared sink may have; as a copy sink it
  // is held to 30.
  EXPECT_EQ(attaches().back().second.framesPerSecond, 30u);

  // Attached again after a restart as what it holds now: copies.
  stop();
  start();
  EXPECT_EQ(attaches().back().second.mode, 0u);
  EXPECT_EQ(publish::attached_connections(), (std::map<int32_t, uint32_t>{{0, 9}}));
}

TEST_F(PublishResize, AFailedResizeForgetsThePublicationAndDetachesIt) {
  struct Case {
    const char* name;
    // Each list is used up one call at a time, and calls after its end succeed. In the first case
    // the attach answers 7 and both detaches succeed; in the second the first detach answers 8, so
    // no attach is tried, and the closing detach succeeds.
    std::deque<uint32_t> attachStatuses;
    std::deque<uint32_t> detachStatuses;
    std::vector<std::string> calls;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"the attach at the new size", {7}, {}, {"publish_detach", "publish_attach", "publish_detach"}, 7},
      {"the detach of the old size", {}, {8}, {"publish_detach", "publish_detach"}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publishShared();
    script().statusesOf["publish_attach"] = c.attachStatuses;
    script().statusesOf["publish_detach"] = c.detachStatuses;
    setView(1024, 576);
    testing::internal::CaptureStderr();
    publish::resize_every(state_.get());
    // Exactly one line is expected, with the status of the step that failed; the closing detach
    // adds none.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "the player did not resize its shared texture: " + player::describe_status(c.status) + "\n");
    EXPECT_EQ(publishCalls(), c.calls);
    EXPECT_TRUE(publish::attached_connections().empty());
    // `publishShared` starts a player itself, so each case has to end with its own stopped.
    stop();
  }
}

TEST_F(PublishResize, PlacingTheViewResizesItsPublicationsOnceSettled) {
  publishShared();
  auto app = std::make_shared<StandInFramework>(state_, runtime_);
  ASSERT_TRUE(view::place(*app, {0, 0, 400, 300, 2}, false).ok());
  EXPECT_TRUE(waitFor([&] { return attaches().size() == 2; }));
  // The size asked for is in physical pixels: 400 × 300 at scale 2 gives 800 × 600.
  EXPECT_EQ(asked().back(), std::make_pair(800u, 600u));
  EXPECT_EQ(attaches().back().second.texture.width, 800u);
}

TEST_F(PublishResize, StartsStopsReattachesAndResizesFromManyThreadsLeaveNothingBehind) {
  publishShared();
  auto copies = std::make_shared<RecordingPublication>();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // This thread alone has a fixed amount of work; the others loop until it is done, so they
    // overlap with its starts for the whole run.
    for (uint32_t i = 0; i < 200; i++) {
      (void)publish::start_running(state_.get(), "ndi", 100 + i % 3, copies->send(), 30, 960);
    }
  });
  threads.emplace_back([&] {
    // Goes round the same three connections, 100 to 102, that the first thread starts, so stops
    // meet attachments being made or replaced.
    for (uint32_t i = 0; !done; i++) publish::stop_connection(state_.get(), 100 + i % 3);
  });
  threads.emplace_back([&] {
    for (uint32_t i = 0; !done; i++) {
      // The width moves through 100 to 106, so a following resize usually finds a new size and has
      // to replace the shared sink.
      setView(100 + i % 7, 100);
      publish::resize_every(state_.get());
    }
  });
  threads.emplace_back([&] {
    while (!done) publish::reattach_every(state_.get());
  });
  threads.emplace_back([&] {
    while (!done) (void)publish::attached_connections();
  });
  threads[0].join();
  done = true;
  for (size_t i = 1; i < threads.size(); i++) threads[i].join();

  // The attachments are emptied while the player still runs; the stop after it makes the player
  // release any sink it still holds before the counts are compared.
  publish::stop_every(state_.get());
  EXPECT_TRUE(publish::attached_connections().empty());
  stop();
  // The player took every sink; each was released once, and every relay let go of its publication.
  EXPECT_EQ(releases().size(), attaches().size());
  EXPECT_TRUE(waitFor([&] { return copies.use_count() == 1 && publication_.use_count() == 1; }));
}

}  // namespace
}  // namespace tavrin::host_test
