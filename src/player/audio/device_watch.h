// Follows the machine's audio devices as they come and go, so that the page can list them again without a
// restart of the player: the sound server's sink and source events while a server answers, else new and
// removed ALSA device nodes. The player's own listing stays the one source of the lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin::shell::player::audio {

// The app event that tells the page the devices changed (no payload); the page lists them again.
inline constexpr const char* kDevicesChanged = "audio://devices-changed";

class DeviceWatch {
 public:
  struct Options {
    std::filesystem::path alsa_nodes = "/dev/snd";
    // How long a lost or absent server waits before it is asked again.
    std::chrono::milliseconds retry{2000};
    // Changes within this time after the first one are told once: a new device comes with several events.
    std::chrono::milliseconds settle{100};
  };
  // `announce` runs on the watch thread, once per burst of changes, and when a sound server comes or goes.
  explicit DeviceWatch(std::function<void()> announce) : DeviceWatch(std::move(announce), Options{}) {}
  DeviceWatch(std::function<void()> announce, Options options);
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  ~DeviceWatch() { stop(); }

  // Any thread: the first call starts the watch thread; later calls, and calls after `stop`, do nothing.
  // A thread that cannot be made leaves the lists as they were listed, with a line on standard error.
  void start();
  // Any thread but the watch thread: ends the watch and waits for it.
  void stop();

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;  // guarded by lock
    bool changed = false;   // guarded by lock; set by the sound server's thread or the node watch
    bool lost = false;      // guarded by lock; the server's connection ended
  };
  void run();
  // Until the connection ends or the watch stops; false when no server answered.
  bool followServer();
  // For up to `retry`, or until the watch stops.
  void followNodes(bool after_server);
  // Waits out the settle time, then announces unless the watch is stopping. Called with `lock` held.
  void settleAndAnnounce(std::unique_lock<std::mutex>& held);

  const std::function<void()> announce_;
  const Options options_;
  Shared shared_;
  std::mutex thread_lock_;
  bool started_ = false;  // guarded by thread_lock_
  std::thread thread_;    // guarded by thread_lock_
  int nodes_ = -1;        // the inotify descriptor of the ALSA nodes; set before the thread starts
};

}  // namespace tavrin::shell::player::audio
