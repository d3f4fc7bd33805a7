/*
 * Keeps JSON values by key in memory and writes each store to its own file in the background.
 * Commands find an open store and read or change its map under mutex_; the first change sets due_,
 * which wakes the store's thread to write later. Values are immutable and shared, so readers and
 * the writer take pointers under the lock and do the slow work after releasing it. version_ counts
 * changes and savedVersion_ is the one last known to be on disk; a difference between them makes
 * the destructor write once more.
 */
#include "webview/Store.h"

#include <glib.h>

#include <cstdio>

#include "input_limits.h"
#include "webview/Panic.h"
#include "webview/StrictJson.h"
#include "webview/WholeFile.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kNotAnObject = " does not hold a JSON object";
constexpr std::string_view kUnreadable = " could not be read: ";
constexpr std::string_view kNotParsed = " is not valid JSON: ";
// Printed with %s through data(), so it must stay a view of a whole string literal, whose closing
// zero ends the print.
constexpr std::string_view kSaveFailed = "the store could not be saved: ";
constexpr std::string_view kEmptyPath = "a store path may not be empty";
constexpr std::string_view kAbsolutePath = "a store path is relative to the data folder: ";
constexpr std::string_view kBadPart = "a store path may not hold an empty, \".\" or \"..\" part: ";
constexpr std::string_view kNoStore = "no store is open at ";
constexpr std::string_view kNoPlugin = "the store plugin is not registered";
constexpr std::string_view kNoFolder = "could not create the folder of ";
constexpr const char* kSaverThreadName = "store-save";
constexpr mode_t kFolderMode = 0700;

// The file's object, or the error text; a missing file is an empty object. A value nested deeper than
// the bound is dropped with a line on standard error, and the others are kept.
std::variant<Store::Values, std::string> readObject(const std::string& file, bool missingIsEmpty) {
  std::string text;
  if (auto error = readWholeFile(file, text, limits::kMaxStoreFileBytes)) {
    // Existence is tested after the read has failed, so a file that is there but unreadable gives
    // an error, not an empty store that a later save would write over it.
    if (missingIsEmpty && !g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return Store::Values{};
    return file + std::string(kUnreadable) + *error;
  }
  JsonReading how;
  // With a kMaxJsonDepth of 3 this allows 4 levels: {"a":[[[1]]]} is kept, while one more array
  // inside drops "a".
  how.maxDepth = limits::kMaxJsonDepth + 1;  // the file's object, then each value
  // Keys and containers count as well: {"a":1} uses up three, the object, the key and the number.
  how.maxValues = limits::kMaxStoreValues;
  how.dropDeepMembers = true;
  auto read = readJson(text, how);
  if (auto* refusal = std::get_if<JsonRefusal>(&read)) {
    if (*refusal == JsonRefusal::TooManyValues) return file + std::string(limits::kStoreTooManyValues);
    return file + std::string(kNotParsed) + "the text does not parse";
  }
  auto& json = std::get<ReadJson>(read);
  if (!json.value.is_object()) return file + std::string(kNotAnObject);
  for (const auto& key : json.dropped) {
    std::fprintf(stderr, "%s%s: %s\n", limits::kStoredValueTooDeep.data(), file.c_str(), key.substr(0, 200).c_str());
  }
  Store::Values values;
  for (auto& [key, value] : json.value.items()) values.emplace(key, std::make_shared<const Json>(std::move(value)));
  return values;
}

// The store's file text: an object of the values in key order, as the JSON library writes one.
std::string objectText(const Store::Values& values) {
  // Joined by hand, since the values sit behind shared pointers and one Json object of them all
  // would need a copy of each.
  std::string text = "{";
  for (const auto& [key, value] : values) {
    if (text.size() > 1) text += ',';
    // Invalid UTF-8 is replaced; the library's default handler would throw, and on the save thread
    // nothing here would catch it.
    text += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ':';
    text += value->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  text += '}';
  return text;
}

}  // namespace

std::variant<std::shared_ptr<Store>, std::string> Store::open(std::string file, std::chrono::milliseconds autoSave) {
  auto read = readObject(file, true);
  if (auto* error = std::get_if<std::string>(&read)) return *error;
  return std::shared_ptr<Store>(new Store(std::move(file), autoSave, std::move(std::get<Values>(read))));
}

Store::Store(std::string file, std::chrono::milliseconds autoSave, Values values)
    : file_(std::move(file)), autoSave_(autoSave), values_(std::move(values)) {
  // Started in the body, once all members are initialized, because saveLoop uses the mutex, the
  // condition variable and the deadline at once.
  saver_ = std::thread([this] {
    nameThisThread(kSaverThreadName);
    saveLoop();
  });
}

Store::~Store() {
  {
    // Set under the mutex, so that the save thread cannot test stopping_, miss the notification
    // and then sleep on.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread leaves without writing a pending change, so the version check has to follow the
  // join.
  saver_.join();
  bool unsaved = false;
  {
    std::lock_guard lock(mutex_);
    unsaved = version_ != savedVersion_;
  }
  if (unsaved) {
    if (auto error = writeNow()) std::fprintf(stderr, "%s%s\n", kSaveFailed.data(), error->c_str());
  }
}

void Store::saveLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || due_.has_value(); });
    if (stopping_) return;
    // A change made while waiting does not move the deadline: a steady stream of changes still saves.
    auto due = *due_;
    // Waits on a copy of the deadline, as writeNow or reload may empty due_ while the wait has the
    // mutex released. True means stopping, false that the deadline has passed.
    if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    // writeNow locks mutex_ itself, so holding it here would deadlock; readers also go on during
    // the disk write.
    lock.unlock();
    if (auto error = writeNow()) std::fprintf(stderr, "%s%s\n", kSaveFailed.data(), error->c_str());
    lock.lock();
  }
}

std::optional<std::string> Store::writeNow() {
  std::lock_guard write(writeMutex_);
  Values snapshot;
  uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    // Copies the keys and the pointers, not the JSON. Clearing due_ under the same lock lets a
    // change made during the write set a new deadline: with version 5 in the snapshot and a set
    // making it 6, savedVersion_ becomes 5 and the store still counts as unsaved.
    snapshot = values_;
    version = version_;
    due_.reset();
  }
  // The values are immutable: they are written out without holding the store.
  const std::string text = objectText(snapshot);
  gchar* dir = g_path_get_dirname(file_.c_str());
  std::string folder(dir);
  g_free(dir);
  if (g_mkdir_with_parents(folder.c_str(), kFolderMode) != 0) return std::string(kNoFolder) + file_;
  if (auto error = writeWholeFile(file_, text)) return error;
  std::lock_guard lock(mutex_);
  if (version > savedVersion_) savedVersion_ = version;
  ++saves_;
  return std::nullopt;
}

SharedJson Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  return found == values_.end() ? nullptr : found->second;
}

void Store::set(const std::string& key, Json value) {
  // The value it replaces is freed after the store is let go.
  SharedJson replaced = std::make_shared<const Json>(std::move(value));
  {
    std::lock_guard lock(mutex_);
    // A new key gets an empty slot first, so the swap leaves null in replaced; an existing key
    // leaves its old value there.
    values_[key].swap(replaced);
    ++version_;
    // The deadline already set covers this change too: with autoSave_ at 100 ms, changes at 0, 40
    // and 90 ms share the write due at 100 ms.
    if (due_) return;
    due_ = std::chrono::steady_clock::now() + autoSave_;
  }
  wake_.notify_all();
}

bool Store::remove(std::string_view key) {
  Values::node_type removed;
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return false;
    // Extracting unlinks the entry without freeing it; removed was declared before the lock, so
    // its memory is released after the unlock, on the early return too.
    removed = values_.extract(found);
    ++version_;
    if (due_) return true;
    due_ = std::chrono::steady_clock::now() + autoSave_;
  }
  wake_.notify_all();
  return true;
}

std::vector<std::pair<std::string, SharedJson>> Store::entries() const {
  std::lock_guard lock(mutex_);
  return {values_.begin(), values_.end()};
}

std::optional<std::string> Store::reload() {
  // Held from the read to the swap, so that no write of this store falls in between. A set made
  // before the swap is lost with the old contents.
  std::lock_guard write(writeMutex_);
  auto read = readObject(file_, false);
  if (auto* error = std::get_if<std::string>(&read)) return *error;
  std::lock_guard lock(mutex_);
  // The old values move into read, which outlives the lock on mutex_ and so frees them after it is
  // released.
  values_.swap(std::get<Values>(read));
  // What the file holds is saved by definition; a pending save would only write it back.
  ++version_;
  savedVersion_ = version_;
  due_.reset();
  return std::nullopt;
}

std::optional<std::string> Store::save() { return writeNow(); }

uint64_t Store::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

std::optional<std::string> checkStorePath(const std::string& path) {
  if (path.empty()) return std::string(kEmptyPath);
  if (path.front() == '/') return std::string(kAbsolutePath) + path;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Whole parts are compared: "a//b", "a/" and "a/../b" are refused, while "..a/b" passes.
    if (part.empty() || part == "." || part == "..") return std::string(kBadPart) + path;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::variant<std::shared_ptr<Store>, std::string> Stores::open(const std::string& path,
                                                               std::chrono::milliseconds autoSave) {
  if (auto error = checkStorePath(path)) return *error;
  // Held during the file read as well, so that two callers opening one path cannot end up with two
  // stores writing the same file.
  std::lock_guard lock(mutex_);
  auto found = open_.find(path);
  // The store keeps the save delay it was first opened with; autoSave is ignored here.
  if (found != open_.end()) return found->second;
  auto opened = Store::open(dataFolder_ + "/" + path, autoSave);
  if (auto* store = std::get_if<std::shared_ptr<Store>>(&opened)) open_.emplace(path, *store);
  return opened;
}

std::shared_ptr<Store> Stores::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = open_.find(path);
  return found == open_.end() ? nullptr : found->second;
}

namespace {

std::shared_ptr<Store> storeOf(const Invoke& call) {
  auto path = call.arg<std::string>("path");
  auto store = call.state<Stores>("stores")->find(path);
  if (!store) throw InvokeError(std::string(kNoStore) + path);
  return store;
}

// Disk work goes to the blocking pool, so that the main loop never waits for a write.
void onBlockingPool(Invoke& call, std::function<std::optional<std::string>()> work) {
  // The caller's Invoke is moved from here, so storeCommand must not touch call, or name which
  // refers into it, afterwards.
  auto task = std::make_shared<Invoke>(std::move(call));
  task->app->spawnBlocking([task, work = std::move(work)] {
    if (auto error = work()) {
      task->reply.error(*error);
    } else {
      task->reply.ok();
    }
  });
}

bool storeCommand(Invoke& call) {
  const std::string& name = call.command;
  if (name == "get_store") {
    auto path = call.arg<std::string>("path");
    call.reply.ok(call.state<Stores>("stores")->find(path) != nullptr);
  } else if (name == "get") {
    auto store = storeOf(call);
    auto value = store->get(call.arg<std::string_view>("key"));
    if (!value) {
      // A stored null is a non-null pointer to a JSON null and takes the other branch, so exists
      // tells it apart from a missing key.
      call.reply.ok({{"exists", false}, {"value", nullptr}});
    } else {
      // The stored value itself is written out, where the reply writes large answers.
      call.reply.okWritten(isLargeAnswer(*value),
                           [value] { return R"({"exists":true,"value":)" + toPageJson(*value) + "}"; });
    }
  } else if (name == "set") {
    auto store = storeOf(call);
    auto key = call.arg<std::string>("key");
    store->set(key, call.take("value"));
    // Answers once the value is in memory; the write to disk follows at the deadline.
    call.reply.ok();
  } else if (name == "delete") {
    auto store = storeOf(call);
    call.reply.ok(store->remove(call.arg<std::string_view>("key")));
  } else if (name == "entries") {
    auto store = storeOf(call);
    // However many and however large, the values are written out where the reply writes large answers.
    call.reply.okWritten(true, [entries = std::make_shared<const std::vector<std::pair<std::string, SharedJson>>>(
                                    store->entries())] {
      // Writes the snapshot taken when the command ran, such as [["a",1],["b",[2]]]; later changes
      // to the store do not show in it.
      std::string text = "[";
      for (const auto& [key, value] : *entries) {
        if (text.size() > 1) text += ',';
        text += "[" + toPageJson(Json(key)) + "," + toPageJson(*value) + "]";
      }
      return text + "]";
    });
  } else if (name == "reload") {
    auto store = storeOf(call);
    onBlockingPool(call, [store] { return store->reload(); });
  } else if (name == "save") {
    auto store = storeOf(call);
    onBlockingPool(call, [store] { return store->save(); });
  } else {
    return false;
  }
  return true;
}

}  // namespace

Plugin storePlugin() {
  Plugin plugin;
  plugin.name = std::string(kStorePlugin);
  plugin.setup = [](App& app, const Json&) { app.manage(std::make_shared<Stores>(app.folders().data)); };
  plugin.invoke = storeCommand;
  return plugin;
}

std::optional<std::string> openStore(App& app, const std::string& path, std::chrono::milliseconds autoSave) {
  // Null until the plugin's setup has put a Stores into the application, so stores can be opened
  // only after that.
  auto stores = app.state<Stores>();
  if (!stores) return std::string(kNoPlugin);
  auto opened = stores->open(path, autoSave);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  return std::nullopt;
}

}  // namespace tavrin::webview
