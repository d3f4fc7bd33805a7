// The device watch tells of devices that come and go: sources on a private PipeWire's PulseAudio server, the
// server itself going away, and ALSA device nodes (a folder of the test's own) while no server answers.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PrivateSoundServer.h"
#include "player/audio/device_watch.h"

namespace tavrin::shell::player::audio {
namespace {

using tavrin::player::testing::PrivateSoundServer;
using tavrin::player::testing::shell;
using namespace std::chrono_literals;

// The device lists must follow within this time of a change.
constexpr auto kFollowed = 2s;

// Counts what the watch told and lets a test wait for a count.
class Told {
 public:
  std::function<void()> counter() {
    return [this] {
      {
        std::lock_guard guard(lock_);
        ++count_;
      }
      wake_.notify_all();
    };
  }
  int count() {
    std::lock_guard guard(lock_);
    return count_;
  }
  // Whether the count went above `seen` within `limit`.
  bool after(int seen, std::chrono::milliseconds limit) {
    std::unique_lock held(lock_);
    return wake_.wait_for(held, limit, [&] { return count_ > seen; });
  }
  // The count once nothing more was told for a while: a new device may bring a late default change.
  int settled() {
    int seen = count();
    while (after(seen, 500ms)) seen = count();
    return seen;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  int count_ = 0;
};

// A folder standing in for /dev/snd.
struct NodeFolder {
  NodeFolder() {
    char name[] = "/tmp/tavrin-snd-XXXXXX";
    path = mkdtemp(name);
  }
  ~NodeFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

DeviceWatch::Options watching(const std::filesystem::path& nodes) {
  DeviceWatch::Options options;
  options.alsa_nodes = nodes;
  options.retry = 200ms;
  return options;
}

TEST(AudioDeviceWatch, ASourceThatComesOrGoesOnTheServerIsToldAndAVolumeChangeIsNot) {
  auto server = std::make_unique<PrivateSoundServer>();
  ASSERT_TRUE(server->start({"alpha"}));
  NodeFolder nodes;
  Told told;
  DeviceWatch watch(told.counter(), watching(nodes.path));
  watch.start();
  ASSERT_TRUE(PrivateSoundServer::waitFor(
      [] { return shell("pactl list clients").find("tavrin device watch") != std::string::npos; }));
  EXPECT_EQ(told.count(), 0) << "the first connection changed no list";

  const std::string module =
      shell("pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=probe");
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(told.after(0, kFollowed)) << "the new source was not told";
  int seen = told.settled();

  shell("pactl set-source-volume probe 50%");
  EXPECT_FALSE(told.after(seen, 500ms)) << "a volume change was told as a change of the lists";

  seen = told.count();
  shell("pactl unload-module " + module);
  EXPECT_TRUE(told.after(seen, kFollowed)) << "the removed source was not told";
  seen = told.settled();

  // Without the server the player lists ALSA's devices instead.
  server.reset();
  EXPECT_TRUE(told.after(seen, kFollowed)) << "the server's going was not told";
}

TEST(AudioDeviceWatch, WithoutAServerANodeThatComesOrGoesIsTold) {
  const char* saved = getenv("PULSE_SERVER");
  const std::optional<std::string> put_back = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-no-sound-server", 1);
  NodeFolder nodes;
  Told told;
  {
    DeviceWatch watch(told.counter(), watching(nodes.path));
    watch.start();
    std::ofstream(nodes.path / "pcmC1D0c").put('\n');
    EXPECT_TRUE(told.after(0, kFollowed)) << "the new node was not told";
    const int seen = told.settled();
    std::filesystem::remove(nodes.path / "pcmC1D0c");
    EXPECT_TRUE(told.after(seen, kFollowed)) << "the removed node was not told";
  }
  // Stopped, it tells nothing more.
  const int stopped = told.count();
  std::ofstream(nodes.path / "pcmC2D0c").put('\n');
  EXPECT_FALSE(told.after(stopped, 300ms));
  if (put_back) {
    setenv("PULSE_SERVER", put_back->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace tavrin::shell::player::audio
