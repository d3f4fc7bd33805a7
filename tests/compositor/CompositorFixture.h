// A window with the compositor installed over the fake GL table (or the machine's GLX), the player host's
// state over the scripted table, and helpers that play the player's side of the frame sink.
#pragma once

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "FakeGl.h"
#include "ScriptedPlayer.h"
#include "WebviewFixture.h"
#include "player/compositor/compositor.h"
#include "player/compositor/probe/Probe.h"
#include "player/compositor/sink/Callbacks.h"
#include "player/compositor/sink/Offer.h"
#include "player/compositor/sink/Queue.h"
#include "player/player.h"

namespace tavrin::compositor_test {

namespace compositor = shell::player::compositor;
namespace sink = shell::player::compositor::sink;
namespace player = shell::player;
using compositor::Route;
using host_test::script;

// The file behind a descriptor, so its copies can be counted after the descriptor itself is closed. Asking
// about the descriptor's number instead would see whatever GL, GTK or the player's threads reopened under it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
inline FileId fileOf(int fd) {
  struct stat st{};
  EXPECT_EQ(fstat(fd, &st), 0) << fd;
  return {st.st_dev, st.st_ino};
}
inline int openCopiesOf(FileId file) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st{};
    if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino) ++n;
  }
  return n;
}

inline void* generationData(uint64_t generation) { return reinterpret_cast<void*>(static_cast<uintptr_t>(generation)); }

class CompositorFixture : public shell_test::WebviewFixture {
 protected:
  void SetUp() override {
    // The test's thread owns the main context for the whole test, as a running main loop does; otherwise a
    // player thread's wake could take the context between two iterations and run on that thread.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    WebviewFixture::SetUp();
    script().reset();
    fake().reset();
    compositor::record_context(std::nullopt);
    compositor::use_gl_loader([](bool egl) { return fakeLoad(egl); });
    unsetenv(sink::kRouteVariable);
    sink::take();
  }

  void TearDown() override {
    WebviewFixture::TearDown();
    if (state_) {
      auto guard = player::lock(state_->running_mutex);
      state_->running_player.reset();
    }
    state_.reset();
    if (collector_.joinable()) collector_.join();
    g_main_context_release(g_main_context_default());
    compositor::use_gl_loader(nullptr);
    compositor::record_context(std::nullopt);
    unsetenv(sink::kRouteVariable);
    sink::take();
    for (int fd : owned_) close(fd);
  }

  // A window with its page loaded and the player host's state over the scripted table.
  webview::Window& openWindow() {
    buildTestApp();
    player::PlayerState::Init init;
    init.entry = &host_test::scriptedEntryPoints();
    state_ = std::make_shared<player::PlayerState>(std::move(init));
    app_->manage(state_);
    return open("main", "test.html");
  }

  // Installs the compositor and waits until its GL area was realized.
  void install(webview::Window& window) {
    ASSERT_EQ(compositor::install(*app_, window), std::nullopt);
    runUntil([] { return compositor::context().has_value(); });
  }

  void startPlayer() {
    auto [sender, receiver] = player::events::TextChannel::bounded(4096);
    // The player's events as the page would get them, until the player goes.
    collector_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      while (auto text = receiver.recv()) {
        std::lock_guard lock(eventsMutex_);
        events_.push_back(std::move(*text));
      }
    });
    auto queue = std::make_shared<player::EventQueue>(std::move(sender), nullptr, nullptr);
    auto created = player::Native::create(queue, {}, host_test::scriptedEntryPoints());
    ASSERT_TRUE(created.ok());
    auto guard = player::lock(state_->running_mutex);
    state_->running_player = *created;
  }

  // The view probe as the player host runs it: on a worker thread, while this thread runs the main loop.
  player::Result<webview::OrderedJson> probeView(std::vector<player::view::ProbePoint> points) {
    std::atomic<bool> done{false};
    std::optional<player::Result<webview::OrderedJson>> answer;
    auto framework = player::Framework::of(*app_);
    std::thread worker([&] {
      answer.emplace(compositor::probe_view(*framework, std::move(points)));
      done = true;
    });
    runUntil([&] { return done.load(); });
    worker.join();
    return std::move(*answer);
  }

  compositor::Inspection inspect() {
    auto in = compositor::inspect();
    EXPECT_TRUE(in.has_value());
    return in.value_or(compositor::Inspection{});
  }

  int playerFd() {
    owned_.push_back(memfd_create("tavrin-compositor-test", MFD_CLOEXEC));
    return owned_.back();
  }

  void announce(uint32_t id, uint64_t generation = sink::generation()) {
    TavrinPlayerFrameBuffer buffer{};
    buffer.size = 104;
    buffer.id = id;
    buffer.width = 4;
    buffer.height = 4;
    buffer.route = TAVRIN_PLAYER_ROUTE_COPY;
    buffer.fourcc = 0x34324241;
    buffer.planeCount = 1;
    buffer.planes[0] = {playerFd(), 0, 16};
    sink::buffer_added(generationData(generation), &buffer);
  }

  // A ready frame with a fence of its own; answers the fence's file.
  FileId ready(uint32_t id, uint64_t generation = sink::generation()) {
    TavrinPlayerFrameReady frame{36, id, memfd_create("tavrin-fence", MFD_CLOEXEC), 0, 0, 0, 0, 4, 4};
    const FileId fence = fileOf(frame.fenceFd);
    sink::frame_ready(generationData(generation), &frame);
    return fence;
  }

  std::vector<std::pair<uint32_t, bool>> releases() {
    std::lock_guard lock(script().mutex);
    return script().releases;
  }

  std::shared_ptr<player::PlayerState> state_;
  std::vector<int> owned_;  // the test's own plane descriptors, in the order announced
  std::vector<std::string> events() {
    std::lock_guard lock(eventsMutex_);
    return events_;
  }
  // The events whose text holds `part`.
  std::vector<std::string> eventsWith(const std::string& part) {
    std::vector<std::string> out;
    for (auto& text : events()) {
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }

  std::thread collector_;
  std::mutex eventsMutex_;
  std::vector<std::string> events_;
};


}  // namespace tavrin::compositor_test
