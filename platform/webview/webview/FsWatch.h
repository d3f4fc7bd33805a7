// A watch of files and folders: inotify on the paths (and, when recursive, on every folder below
// them, links not followed), each change handed to `send` as {"type": "create"|"modify"|"remove"|
// "rename"|"any", "paths": [path]} from the watch's own thread, until `isOpen` turns false or the watch ends.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "webview/Json.h"

namespace tavrin::webview {

class FsWatch {
 public:
  using Send = std::function<bool(const Json& change)>;
  using IsOpen = std::function<bool()>;

  FsWatch(Send send, IsOpen isOpen, bool recursive);
  ~FsWatch();  // stops and joins
  FsWatch(const FsWatch&) = delete;
  FsWatch& operator=(const FsWatch&) = delete;

  // Watches the path (before start); the system's error text.
  std::optional<std::string> add(const std::string& path, bool followLink);
  void start();
  void stop();
  bool finished() const { return finished_.load(); }

 private:
  void addBelow(const std::string& folder);
  void loop();

  Send send_;
  IsOpen isOpen_;
  const bool recursive_;
  int inotify_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::map<int, std::string> paths_;  // guarded by mutex_
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tavrin::webview
