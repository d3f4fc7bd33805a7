// The key-value store plugin "store": JSON stores addressed by a path relative to the application's
// data folder, each saving itself a fixed time after its first unsaved change.
//
// Commands (a page calls "plugin:store|<command>" with these JSON arguments; a store must have been
// opened by the application first, pages cannot open one):
//   get_store {path}           -> true when a store is open at the path
//   get       {path, key}      -> {"exists": bool, "value": the value or null}
//   set       {path, key, value} -> null
//   delete    {path, key}      -> whether the key was there
//   entries   {path}           -> [[key, value], ...] in key order
//   reload    {path}           -> null; the file's contents replace the store's, unsaved changes are lost
//   save      {path}           -> null once the store is on disk
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kStorePlugin = "store";

class Store {
 public:
  using Values = std::map<std::string, SharedJson, std::less<>>;

  // Reads the file when it exists (a missing file is an empty store); the error text when it cannot be
  // read or does not hold a JSON object. `autoSave` is the time from the first unsaved change to its save.
  static std::variant<std::shared_ptr<Store>, std::string> open(std::string file, std::chrono::milliseconds autoSave);
  // Saves what is not saved yet, then stops the save thread.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Any thread. Values are shared, never copied: a large one costs its reader nothing.
  SharedJson get(std::string_view key) const;  // null when the key is not there
  void set(const std::string& key, Json value);
  bool remove(std::string_view key);
  std::vector<std::pair<std::string, SharedJson>> entries() const;
  // Replaces the contents with the file's; the error text leaves them as they were.
  std::optional<std::string> reload();
  // Writes the store now; the error text when it could not.
  std::optional<std::string> save();
  // How many times the file was written.
  uint64_t saves() const;
  const std::string& file() const { return file_; }

 private:
  Store(std::string file, std::chrono::milliseconds autoSave, Values values);
  void saveLoop();
  std::optional<std::string> writeNow();

  const std::string file_;
  const std::chrono::milliseconds autoSave_;
  // Taken before mutex_, so that snapshots reach the disk in the order they were taken.
  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Values values_;                                             // guarded by mutex_
  uint64_t version_ = 0;                                      // guarded by mutex_
  uint64_t savedVersion_ = 0;                                 // guarded by mutex_
  uint64_t saves_ = 0;                                        // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mutex_
  bool stopping_ = false;                                     // guarded by mutex_
  std::thread saver_;                                         // named "store-save"
};

// The open stores of an application, by the path they were opened with. Managed by the plugin.
class Stores {
 public:
  explicit Stores(std::string dataFolder) : dataFolder_(std::move(dataFolder)) {}

  // Opens the store at the relative path, or answers the one already open there. Any thread.
  std::variant<std::shared_ptr<Store>, std::string> open(const std::string& path, std::chrono::milliseconds autoSave);
  std::shared_ptr<Store> find(const std::string& path) const;

 private:
  const std::string dataFolder_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> open_;  // guarded by mutex_
};

// The error text when the path may not name a store: empty, absolute, or with an empty, "." or ".." part.
std::optional<std::string> checkStorePath(const std::string& path);

Plugin storePlugin();

// Opens a store through the application's store plugin; the error text when it could not.
std::optional<std::string> openStore(App& app, const std::string& path, std::chrono::milliseconds autoSave);

}  // namespace tavrin::webview
