// What the publishing suites share: a publication that records what its send function was given and
// answers as told, a texture target that records its copies, the process's thread count, and a fixture
// with a started scripted player.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <string>
#include <vector>

#include "LiveSupport.h"
#include "ScriptedPlayer.h"
#include "player/compositor/compositor.h"
#include "player/player.h"
#include "player/publish.h"

namespace tavrin::host_test {

namespace publish = shell::player::publish;

// A frames-hub publication as the relay sees it: its send function records each frame and answers the
// state or message it was told; when held, a send waits until it is let go.
class RecordingPublication : public std::enable_shared_from_this<RecordingPublication> {
 public:
  using Answer = shell::player::Result<shell::frames::PublishState>;

  publish::Send send() {
    return std::make_shared<const shell::frames::PublishSend>(
        [self = shared_from_this()](shell::frames::Frame frame) { return self->take(std::move(frame)); });
  }

  void answer(Answer next) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(next);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void letGo() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` sends have begun; false after a generous deadline.
  bool waitForSends(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= count; });
  }
  std::vector<shell::frames::Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  Answer take(shell::frames::Frame frame) {
    std::unique_lock lock(mutex_);
    entered_++;
    frames_.push_back(std::move(frame));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return answer_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shell::frames::Frame> frames_;
  Answer answer_ = shell::frames::PublishState{};
  size_t entered_ = 0;
  bool held_ = false;
};

inline RecordingPublication::Answer failedSend(std::string message) {
  return shell::player::Error{std::move(message)};
}

inline shell::frames::PublishState tallied(bool program, bool preview) {
  shell::frames::PublishState state;
  state.tally = shell::frames::Tally{};
  state.tally->program = program;
  state.tally->preview = preview;
  return state;
}

// A texture target that counts its copies.
class RecordingTarget : public shell::frames::SharedTarget {
 public:
  explicit RecordingTarget(shell::frames::SharedTexture texture) : texture_(texture) {}
  shell::frames::SharedTexture texture() override { return texture_; }
  void copied(uint64_t time_stamp) override {
    std::lock_guard lock(mutex_);
    copies_.push_back(time_stamp);
  }
  std::vector<uint64_t> copies() {
    std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  const shell::frames::SharedTexture texture_;
  std::mutex mutex_;
  std::vector<uint64_t> copies_;
};

// The process's threads as the kernel lists them. Call `threadsBefore` for the count to come back to: a
// sanitizer starts a thread of its own at the process's first thread start. Wait for the count to fall to it,
// not to equal it: a relay thread an earlier test of the same process let go may end in between.
inline size_t threadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
  }
  return count;
}

inline size_t threadsBefore() {
  std::thread([] {}).join();
  return threadCount();
}

// A packed RGBA8 frame as the player hands it to a sink; the pixels stay the caller's.
inline TavrinPlayerFrame playerFrame(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                     uint32_t bytesPerRow = 0) {
  TavrinPlayerFrame frame{};
  frame.size = sizeof frame;
  frame.width = width;
  frame.height = height;
  frame.bytesPerRow = bytesPerRow == 0 ? width * 4 : bytesPerRow;
  frame.pixels = pixels.data();
  frame.sourceWidth = width * 2;
  frame.sourceHeight = height * 2;
  return frame;
}

// A scripted player started as `player_start` starts it, and a clean table of attachments around each test.
class PublishingFixture : public testing::Test {
 protected:
  void SetUp() override {
    script().reset();
    shell::player::compositor::record_context(shell::player::compositor::Caps{});
    publish::stop_every(nullptr);
  }
  void TearDown() override {
    publish::stop_every(nullptr);
    stop();
    publish::use_thread_starter_for_tests(nullptr);
    shell::player::compositor::record_context(std::nullopt);
  }
  void start() { ASSERT_EQ(shell::player::start(nullptr, *state_, webview::Channel(link_, 1)), std::nullopt); }
  // Takes the player out and destroys it, as `player_stop` does.
  void stop() { shell::player::stop(*state_, std::nullopt).reset(); }

  // The sinks the player was given, in order.
  static std::vector<std::pair<uint32_t, TavrinPlayerPublishSink>> attaches() {
    std::lock_guard lock(script().mutex);
    return script().publishAttaches;
  }
  static std::vector<void*> releases() {
    std::lock_guard lock(script().mutex);
    return script().sinkReleases;
  }
  static std::vector<std::string> publishCalls() {
    std::vector<std::string> out;
    for (auto& call : script().takeCalls()) {
      if (call.rfind("publish_", 0) == 0) out.push_back(call);
    }
    return out;
  }

  std::shared_ptr<shell::player::PlayerState> state_ = scriptedState();
  std::shared_ptr<webview::WebviewLink> link_ = std::make_shared<webview::WebviewLink>();
};

}  // namespace tavrin::host_test
