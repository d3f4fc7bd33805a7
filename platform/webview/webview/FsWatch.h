// A watch of files and folders: inotify on the paths (and, when recursive, on every folder below
// them, links not followed), each change handed to `send` as {"type": "create"|"modify"|"remove"|
// "rename"|"any", "paths": [path]} from the watch's own thread, until `isOpen` turns false or the watch ends.
// Folders below a path that `reaches` refuses are not watched, and no change of such a path is sent; `reaches`
// is asked at each change, under the name the changed object has at that moment.
// A watched folder that another program moves keeps its watch where the watch can tell its new name and
// may see it there: a path given to `add` follows its folder wherever it goes, a folder below one follows it
// inside the watched tree. The page is told {"type": "rename", "paths": [old, new], "watch": "moved"}, and
// the changes that follow carry the new name. A folder that moves where the watch may not see it, or where
// it cannot tell, is no longer watched, nor anything below it: {"type": "remove", "paths": [old], "watch":
// "stopped"}. When no folder is left, the watch ends.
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
  // Whether the watch may see the path (real, no links in it); called from the watch's own thread too.
  using Reaches = std::function<bool(const std::string& path)>;

  FsWatch(Send send, IsOpen isOpen, bool recursive, Reaches reaches = nullptr);
  ~FsWatch();  // stops and joins
  FsWatch(const FsWatch&) = delete;
  FsWatch& operator=(const FsWatch&) = delete;

  // Watches the path (before start); the system's error text.
  std::optional<std::string> add(const std::string& path, bool followLink);
  void start();
  void stop();
  bool finished() const { return finished_.load(); }

 private:
  std::optional<std::string> addOpen(int fd, const std::string& path, bool top);
  // A folder that appeared below a watched one (the watch's thread).
  void addInside(const std::string& path);
  void addBelow(int folder, const std::string& path);
  bool reaches(const std::string& path) const { return !reaches_ || reaches_(path); }
  void loop();
  // The watch's own thread: what a change of a watched folder's place does to the watch.
  void movedFrom(uint32_t cookie, const std::string& path);
  bool movedTo(uint32_t cookie, const std::string& path);
  void movedSelf(int wd);
  void follow(const std::string& from, const std::string& to);
  void stopBelow(const std::string& path);

  Send send_;
  IsOpen isOpen_;
  const bool recursive_;
  const Reaches reaches_;
  int inotify_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::map<int, std::string> paths_;  // guarded by mutex_: each watched folder's name now
  std::map<int, int> tops_;           // guarded by mutex_: the paths given to `add`, a descriptor each
  std::map<uint32_t, int> moving_;    // the watch's thread: folders that left their place, by the move's cookie
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tavrin::webview
