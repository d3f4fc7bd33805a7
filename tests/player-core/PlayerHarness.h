#pragma once
// A Player made from a packed program (in memory or in a file the test may swap), and the events its host
// callback received. Waits are bounded only so that a hang fails instead of blocking the suite.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "player/Player.h"
#include "tavrin_player.h"

namespace tavrin::player::testing {

constexpr auto kBound = std::chrono::seconds(60);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A file holding a packed program; replace() swaps its bytes for the next start to read.
class ProgramFile {
 public:
  explicit ProgramFile(std::span<const uint8_t> bytes) {
    char name[] = "/tmp/tavrin-player-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
    replace(bytes);
  }
  ~ProgramFile() { std::remove(path_.c_str()); }

  void replace(std::span<const uint8_t> bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::span<const uint8_t> textBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Calls post until the player's queue has room for what it posts, within the bound.
template <class Post>
TavrinPlayerStatus whenRoom(Post&& post) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  TavrinPlayerStatus status = post();
  while (status == TAVRIN_PLAYER_QUEUE_FULL && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = post();
  }
  return status;
}

class EventLog {
 public:
  // The player's JS thread.
  static void callback(void* user, const char* json, size_t length) {
    auto* log = static_cast<EventLog*>(user);
    std::unique_lock lock(log->mutex_);
    log->lines_.emplace_back(json, length);
    log->changed_.notify_all();
    if (!log->throwOn_.empty() && log->lines_.back().find(log->throwOn_) != std::string::npos) {
      log->throwOn_.clear();
      throw std::runtime_error("the host's callback failed");
    }
    if (!log->holdOn_.empty() && log->lines_.back().find(log->holdOn_) != std::string::npos) {
      log->holdOn_.clear();
      log->held_.set_value();
      auto until = log->until_;
      lock.unlock();
      until.wait();
    }
  }

  // The next event that contains `text` keeps the JS thread inside the callback until release().
  // Returns a future that is ready once it is held.
  std::future<void> holdOn(std::string text) {
    std::lock_guard lock(mutex_);
    holdOn_ = std::move(text);
    held_ = {};
    return held_.get_future();
  }
  void release() { releaser_.set_value(); }

  // The next event that contains `text` is kept, and then the callback throws once.
  void throwOnce(std::string text) {
    std::lock_guard lock(mutex_);
    throwOn_ = std::move(text);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The index of the first event at `from` or later that contains `text`, or -1 after the bound.
  int waitFor(std::string_view text, size_t from = 0) const {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, kBound, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string throwOn_;
  std::string holdOn_;
  std::promise<void> held_;
  std::promise<void> releaser_;
  std::shared_future<void> until_ = releaser_.get_future().share();
};

struct PlayerSetup {
  std::span<const uint8_t> bytecode;  // used when no path is given
  std::string path;
  uint32_t timeLimitMs = 5000;
  uint64_t heapLimit = 0;
  double sampleRate = 0;
  bool liveAudio = false;
};

class PlayerHarness {
 public:
  explicit PlayerHarness(const PlayerSetup& setup) {
    TavrinPlayerConfig config{};
    config.size = sizeof config;
    if (setup.path.empty()) {
      config.bytecode = setup.bytecode.data();
      config.bytecodeSize = setup.bytecode.size();
    } else {
      config.bytecodePath = setup.path.c_str();
    }
    config.timeLimitMs = setup.timeLimitMs;
    config.heapLimit = setup.heapLimit;
    config.sampleRate = setup.sampleRate;
    config.liveAudio = setup.liveAudio;
    // Time moves only with frames, so no frame arrives unless a test asks for it.
    config.frameDrivenTime = 1;
    config.callback = &EventLog::callback;
    config.user = &events;
    status = Player::create(&config, player);
  }

  PlayerHarness(const PlayerHarness&) = delete;
  PlayerHarness& operator=(const PlayerHarness&) = delete;

  TavrinPlayerStatus post(std::string_view text) {
    return player->post(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // Posts once the queue has room again.
  TavrinPlayerStatus postWhenRoom(std::string_view text) {
    return whenRoom([&] { return post(text); });
  }

  // Runs fn as one unit of work on the JS thread and waits until it and its after-task pass have run.
  void onJs(std::function<void()> fn) {
    waitFor(std::move(fn));
    waitFor([] {});
  }
  void sync() { onJs([] {}); }

  void waitFor(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(player->thread().post([done, fn = std::move(fn)] {
      fn();
      done->set_value();
    }));
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  }

  EventLog events;
  TavrinPlayerStatus status = TAVRIN_PLAYER_FAILED;
  std::unique_ptr<Player> player;
};

struct CPlayerSetup {
  uint32_t timeLimitMs = 1000;
  uint64_t heapLimit = 0;
  bool liveAudio = false;
};

// A player made and driven through the C entry points only.
class CPlayer {
 public:
  explicit CPlayer(std::span<const uint8_t> program, const CPlayerSetup& setup = {}) {
    TavrinPlayerConfig config{};
    config.size = sizeof config;
    config.bytecode = program.data();
    config.bytecodeSize = program.size();
    config.timeLimitMs = setup.timeLimitMs;
    config.heapLimit = setup.heapLimit;
    config.nullAudio = 1;
    config.liveAudio = setup.liveAudio;
    config.frameDrivenTime = 1;
    config.callback = &EventLog::callback;
    config.user = &events;
    status = tavrin_player_create(&config, &handle);
  }
  ~CPlayer() {
    if (handle) {
      EXPECT_EQ(tavrin_player_destroy(handle), TAVRIN_PLAYER_OK);
    }
  }
  CPlayer(const CPlayer&) = delete;
  CPlayer& operator=(const CPlayer&) = delete;

  TavrinPlayerStatus post(const nlohmann::json& message) {
    const std::string text = message.dump();
    return tavrin_player_post(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // Posts once the queue has room again.
  TavrinPlayerStatus postWhenRoom(const nlohmann::json& message) {
    return whenRoom([&] { return post(message); });
  }

  EventLog events;
  TavrinPlayerStatus status = TAVRIN_PLAYER_FAILED;
  TavrinPlayer* handle = nullptr;
};

// Holds the JS thread inside one task until release(), so that tests can fill its queue.
class JsThreadHold {
 public:
  explicit JsThreadHold(JsThread& thread) {
    auto entered = std::make_shared<std::promise<void>>();
    auto inside = entered->get_future();
    EXPECT_TRUE(thread.post([entered, gate = gate_] {
      entered->set_value();
      gate->wait();
    }));
    EXPECT_EQ(inside.wait_for(kBound), std::future_status::ready);
  }
  ~JsThreadHold() { release(); }

  void release() {
    if (!released_) opener_.set_value();
    released_ = true;
  }

  // Posts empty tasks until the queue refuses one.
  static void fill(JsThread& thread) {
    for (int i = 0; i < 100000 && thread.post([] {}); ++i) {
    }
  }

 private:
  std::promise<void> opener_;
  std::shared_ptr<std::shared_future<void>> gate_ = std::make_shared<std::shared_future<void>>(opener_.get_future());
  bool released_ = false;
};

}  // namespace tavrin::player::testing
