// Publishing over the real player linked into the shell: it takes copy sinks, refuses shared textures on this
// platform, asks the relay for its tally when it reports, and releases each sink once when detached or
// destroyed.
#include <array>
#include <atomic>

#include "PublishSupport.h"
#include "player/ffi.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;

class PublishRealPlayer : public testing::Test {
 protected:
  void SetUp() override {
    publish::stop_every(nullptr);
    player::PlayerState::Init init;
    init.entry = &player::ffi::player_entry_points();
    state_ = std::make_shared<player::PlayerState>(std::move(init));
    auto created = player::create_player(*state_, true, std::nullopt, 0);
    ASSERT_TRUE(created.ok()) << created.error();
    created_ = std::move(*created);
    std::lock_guard lock(state_->running_mutex);
    state_->running_player = created_->native;
  }
  void TearDown() override {
    publish::stop_every(nullptr);
    {
      std::lock_guard lock(state_->running_mutex);
      state_->running_player.reset();
    }
    created_.reset();
  }
  std::string report() {
    auto text = created_->native->publish_report();
    return text ? *text : text.error();
  }

  std::shared_ptr<player::PlayerState> state_;
  std::optional<player::Created> created_;
};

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
  EXPECT_TRUE(waitFor([&] { return threadCount() == before; }));
}

TEST_F(PublishRealPlayer, ThePlayersDestructionReleasesEverySink) {
  auto publication = std::make_shared<RecordingPublication>();
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 3, publication->send(), 30, 960).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "syphon", 3, publication->send(), 30, 960).ok());
  {
    std::lock_guard lock(state_->running_mutex);
    state_->running_player.reset();
  }
  created_.reset();
  // Both relays let go of the publication; the two re-attaches, kept for the next player, hold it still.
  EXPECT_TRUE(waitFor([&] { return publication.use_count() == 3; }));
  EXPECT_EQ(publish::attached_connections().size(), 2u);
  publish::stop_every(state_.get());
  EXPECT_EQ(publication.use_count(), 1);
}

// A sink that only counts what the player hands it; the buffers it is lent are never given back, so after three
// frames the player skips the sink and goes on publishing.
struct CountingSink {
  std::atomic<int> added{0};
  std::atomic<int> ready{0};
  TavrinPlayerFrameSink record() {
    TavrinPlayerFrameSink sink{};
    sink.size = sizeof sink;
    sink.user = this;
    sink.routes[0] = TAVRIN_PLAYER_ROUTE_COPY;
    sink.routeCount = 1;
    sink.formats[0] = 0x34324241;  // "AB24"
    sink.formatCount = 1;
    sink.bufferAdded = [](void* user, const TavrinPlayerFrameBuffer*) { ++static_cast<CountingSink*>(user)->added; };
    sink.bufferRemoved = [](void*, uint32_t) {};
    sink.frameReady = [](void* user, const TavrinPlayerFrameReady*) { ++static_cast<CountingSink*>(user)->ready; };
    return sink;
  }
};

TEST_F(PublishRealPlayer, APresentedCanvasReachesThePublicationAtTheClampedSide) {
  auto publication = std::make_shared<RecordingPublication>();
  publication->answer(tallied(true, false));
  // A side of 2000 is clamped to 960; the canvas is smaller, so frames keep their own size then.
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 3, publication->send(), 30, 2000).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "spout", 4, publication->send(), 30, 32).ok());
  CountingSink counting;
  TavrinPlayerFrameSink sink = counting.record();
  ASSERT_TRUE(created_->native->attach({3, uint64_t(uintptr_t(&sink)), 0, 1, 0}, {0, 0, 64, 48, 1}).ok());
  ASSERT_TRUE(created_->native
                  ->post(R"({"kind":"project","project":{"background":[255,0,0,255],"canvas":{"width":64,"height":48}}})")
                  .ok());
  // The GPU device and the first read-back may take a while on a loaded machine.
  EXPECT_TRUE(waitFor([&] {
    bool small = false, whole = false;
    for (const auto& frame : publication->frames()) {
      small = small || (frame.width == 32 && frame.height == 24);
      whole = whole || (frame.width == 64 && frame.height == 48);
    }
    return small && whole;
  }, std::chrono::seconds(60)));
  for (const auto& frame : publication->frames()) {
    SCOPED_TRACE(std::to_string(frame.width) + " x " + std::to_string(frame.height));
    ASSERT_EQ(frame.source_width, 64u);
    ASSERT_EQ(frame.source_height, 48u);
    ASSERT_EQ(frame.pixels.size(), size_t(frame.width) * frame.height * 4);
    for (size_t i = 0; i < frame.pixels.size(); i += 4)
      ASSERT_EQ((std::array<uint8_t, 4>{frame.pixels[i], frame.pixels[i + 1], frame.pixels[i + 2], frame.pixels[i + 3]}),
                (std::array<uint8_t, 4>{255, 0, 0, 255}))
          << "pixel " << i / 4;
  }
  // The frame-sink view was handed frames too, and the report counts the published ones.
  EXPECT_GT(counting.ready.load(), 0) << "buffers added " << counting.added.load();
  const std::string text = report();
  EXPECT_EQ(text.find("ndi route cpu frames 0 "), std::string::npos) << text;
  EXPECT_EQ(text.find("spout route cpu frames 0 "), std::string::npos) << text;
  EXPECT_TRUE(created_->native->detach().ok());
}

}  // namespace
}  // namespace tavrin::host_test
