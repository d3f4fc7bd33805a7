/*
 * Answers the "fs" calls of pages by running disk operations away from the calling thread. A call
 * goes through a queue that caps how many run at once, and on the blocking pool a dispatcher picks
 * the operation by command name. It joins the application's scope with the calling window's grants
 * into a judge and hands that, with the path, to the FsAccess functions. Refusals and system
 * errors travel as exceptions and become the reply's error in one place. Open descriptors and
 * running watches outlive a call in two shared tables, each with its own mutex and its own number
 * series, so a watch id belongs to "unwatch" and not to "close".
 */
#include "webview/FsPlugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "input_limits.h"
#include "url/Percent.h"
#include "webview/FsAccess.h"
#include "webview/FsWatch.h"
#include "webview/StrictJson.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kFsNoData = "the file's contents are missing: send a raw body or a \"data\" byte list";
constexpr std::string_view kFsBadHeaderPath = "the \"path\" header is not a percent-encoded path";
constexpr std::string_view kFsBadHeaderOptions = "the \"options\" header is not a JSON object";
constexpr std::string_view kFsNoResource = "no open file has the id ";
constexpr std::string_view kFsBadRid = "the \"rid\" header is not a resource id";

// A missing "options" argument, or one that is not an object, counts as an empty object, so
// callers can look keys up without testing the type first.
Json fsOptionsOf(const Invoke& call) {
  auto options = call.arg<std::optional<Json>>("options");
  return options && options->is_object() ? *options : Json::object();
}

std::string fsWindowOf(const Invoke& call) { return call.webview ? call.webview->label : std::string(); }

// What the command may touch: the scope with the calling window's grants of that command.
FsJudge fsJudgeOf(const Invoke& call, std::string_view command) {
  const FsScope& scope = call.app->fsScope();
  // The judge keeps a reference to the application's scope and owns just the grant lists, so it is
  // meant for the length of one call; the watch below takes a live judge instead.
  FsJudge judge{scope, {}};
  ScopeLists lists = call.app->authority().commandScope("plugin:fs|" + std::string(command), fsWindowOf(call));
  for (auto [from, to] : {std::pair{&lists.allow, &judge.extra.allow}, std::pair{&lists.deny, &judge.extra.deny}}) {
    for (const auto& entry : *from) {
      if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
        // Grant entries may start with a folder variable, so they are expanded like the scope's
        // own patterns before they can be matched against real paths.
        to->push_back(scope.expand(entry["path"].get<std::string>()));
      }
    }
  }
  return judge;
}

// Milliseconds since the epoch with the fraction kept: 2 s and 500000000 ns give 2000.0 + 500.0 =
// 2500.0.
Json fsTimeMs(const struct timespec& time) {
  return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1e6;
}

// Whether the object is a link comes from the caller, because a stat that followed the link
// describes the target and can no longer tell.
Json fsStatJson(const struct stat& info, bool isLink) {
  Json out = Json::object();
  out["isFile"] = S_ISREG(info.st_mode);
  out["isDirectory"] = S_ISDIR(info.st_mode);
  out["isSymlink"] = isLink;
  out["size"] = static_cast<uint64_t>(info.st_size);
  out["mtime"] = fsTimeMs(info.st_mtim);
  out["atime"] = fsTimeMs(info.st_atim);
  out["birthtime"] = nullptr;
  // True when owner, group and others all lack the write bit: 0444 gives true, while 0644 leaves
  // 0200 and gives false. It describes the mode bits, not what this process may do.
  out["readonly"] = (info.st_mode & 0222) == 0;
  out["fileAttributes"] = nullptr;
  out["dev"] = static_cast<uint64_t>(info.st_dev);
  out["ino"] = static_cast<uint64_t>(info.st_ino);
  out["mode"] = static_cast<uint32_t>(info.st_mode);
  out["nlink"] = static_cast<uint64_t>(info.st_nlink);
  out["uid"] = static_cast<uint32_t>(info.st_uid);
  out["gid"] = static_cast<uint32_t>(info.st_gid);
  out["rdev"] = static_cast<uint64_t>(info.st_rdev);
  out["blksize"] = static_cast<uint64_t>(info.st_blksize);
  out["blocks"] = static_cast<uint64_t>(info.st_blocks);
  return out;
}

// Open files of the pages, by resource id.
class FsOpenFiles {
 public:
  // Descriptors that pages never closed are released when the last holder of the table lets go of
  // it.
  ~FsOpenFiles() {
    for (auto& [id, file] : files_) ::close(file.fd);
  }
  // Takes over the descriptor: from here on it is closed by close() or by the destructor, not by
  // the caller.
  uint32_t add(int fd, std::string path) {
    std::lock_guard lock(mutex_);
    uint32_t id = next_++;
    files_.emplace(id, File{fd, std::move(path)});
    return id;
  }
  // The descriptor stays open while `use` runs, even if another call closes the id meanwhile.
  template <class Use>
  auto with(uint32_t id, Use use) {
    // The lock is held for the whole of `use`, which is what keeps close() from pulling the
    // descriptor away. `use` must therefore not call back into this table, as the mutex is not
    // recursive, and a slow write makes calls on other ids wait.
    std::lock_guard lock(mutex_);
    auto found = files_.find(id);
    if (found == files_.end()) throw InvokeError(std::string(kFsNoResource) + std::to_string(id));
    return use(found->second.fd, found->second.path);
  }
  bool close(uint32_t id) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(id);
    if (found == files_.end()) return false;
    ::close(found->second.fd);
    files_.erase(found);
    return true;
  }

 private:
  struct File {
    int fd;
    std::string path;
  };
  std::mutex mutex_;
  uint32_t next_ = 1;
  std::map<uint32_t, File> files_;
};

// The watches of the pages, by id; a watch whose page is gone is dropped at the next new one.
class FsWatches {
 public:
  uint32_t add(std::unique_ptr<FsWatch> watch) {
    // Declared ahead of the lock so that it is destroyed after the lock is released: ending a
    // watch joins its thread, and that wait should not hold up other calls on the table.
    std::vector<std::unique_ptr<FsWatch>> ended;
    std::lock_guard lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second->finished()) {
        ended.push_back(std::move(it->second));
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    uint32_t id = next_++;
    watches_.emplace(id, std::move(watch));
    return id;
  }
  bool remove(uint32_t id) {
    std::unique_ptr<FsWatch> watch;
    {
      std::lock_guard lock(mutex_);
      auto found = watches_.find(id);
      if (found == watches_.end()) return false;
      watch = std::move(found->second);
      watches_.erase(found);
    }
    return true;  // joined here, outside the lock
  }

 private:
  std::mutex mutex_;
  uint32_t next_ = 1;
  std::map<uint32_t, std::unique_ptr<FsWatch>> watches_;  // guarded by mutex_
};

// Undoes percent-encoding in a header value, so "/a%20b" becomes "/a b". A "%" without a valid
// escape after it refuses the whole value.
std::string fsDecodeHeaderPath(const std::string& encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      int value = ::tavrin::url::percentEscapeValue(encoded, i);
      if (value < 0) throw InvokeError(std::string(kFsBadHeaderPath));
      c = static_cast<char>(value);
      // Steps over the two hex digits; the loop's own increment steps over the "%".
      i += 2;
    }
    // Tested after decoding, so a zero byte written as "%00" is refused too. It would otherwise
    // cut the path short wherever it is used as a C string.
    if (c == '\0') throw InvokeError(std::string(kFsBadHeaderPath));
    out.push_back(c);
  }
  return out;
}

// The bytes to write and the target path: a raw body with headers, or JSON with "data".
struct FsWriteRequest {
  Bytes data;
  Json options = Json::object();
};

// The type of the body selects the form: raw bytes take their options from a header, anything else
// is read as JSON arguments. Without an "options" header the request keeps its empty object.
FsWriteRequest fsWriteRequest(const Invoke& call) {
  FsWriteRequest request;
  if (const auto* raw = std::get_if<Bytes>(&call.body)) {
    request.data = *raw;
    if (auto header = call.header("options")) {
      auto read = readJson(fsDecodeHeaderPath(*header));
      auto* json = std::get_if<ReadJson>(&read);
      // A JSON null is accepted and means no options; other non-objects are refused instead of
      // being taken for defaults.
      if (json == nullptr || !(json->value.is_object() || json->value.is_null())) throw InvokeError(std::string(kFsBadHeaderOptions));
      Json& parsed = json->value;
      if (parsed.is_object()) request.options = parsed;
    }
    return request;
  }
  auto data = call.arg<std::optional<std::vector<uint8_t>>>("data");
  if (!data) throw InvokeError(std::string(kFsNoData));
  request.data.assign(data->begin(), data->end());
  request.options = fsOptionsOf(call);
  return request;
}

// Reads the path from the same place as the contents, a header for a raw body and an argument for
// JSON, before the request itself is taken apart.
void fsWriteFileCommand(Invoke& call) {
  std::string path;
  if (std::holds_alternative<Bytes>(call.body)) {
    auto header = call.header("path");
    if (!header) throw InvokeError(missingKeyMessage(call.command, "path"));
    path = fsDecodeHeaderPath(*header);
  } else {
    path = call.arg<std::string>("path");
  }
  FsWriteRequest request = fsWriteRequest(call);
  fsWriteFile(fsJudgeOf(call, "write_file"), path, request.data.data(), request.data.size(), request.options);
  call.reply.ok();
}

// Runs one command and sends its success reply. False means that the name is unknown and nothing
// was answered; failures leave as exceptions, which the plugin's task turns into the error reply.
bool fsHandle(Invoke& call, const std::shared_ptr<FsOpenFiles>& open, const std::shared_ptr<FsWatches>& watches) {
  const std::string& command = call.command;
  if (command == "exists") {
    call.reply.ok(fsExists(fsJudgeOf(call, command), call.arg<std::string>("path")));
  } else if (command == "stat") {
    call.reply.ok(fsStatJson(fsStat(fsJudgeOf(call, command), call.arg<std::string>("path")), false));
  } else if (command == "read_dir") {
    call.reply.ok(fsReadDir(fsJudgeOf(call, command), call.arg<std::string>("path")));
  } else if (command == "read_file") {
    call.reply.bytes(fsReadFile(fsJudgeOf(call, command), call.arg<std::string>("path")));
  } else if (command == "write_file") {
    fsWriteFileCommand(call);
  } else if (command == "mkdir") {
    std::string path = call.arg<std::string>("path");
    fsMkdir(fsJudgeOf(call, command), path, fsOptionsOf(call));
    call.reply.ok();
  } else if (command == "remove") {
    std::string path = call.arg<std::string>("path");
    fsRemove(fsJudgeOf(call, command), path, fsOptionsOf(call));
    call.reply.ok();
  } else if (command == "rename") {
    std::string from = call.arg<std::string>("oldPath");
    std::string to = call.arg<std::string>("newPath");
    fsRename(fsJudgeOf(call, command), from, to);
    call.reply.ok();
  } else if (command == "open") {
    std::string path = call.arg<std::string>("path");
    int fd = fsOpen(fsJudgeOf(call, command), path, fsOptionsOf(call));
    // The path is stored with the descriptor because later writes need it to judge the file again
    // and to name it in errors.
    call.reply.ok(open->add(fd, path));
  } else if (command == "write") {
    uint32_t rid = 0;
    Bytes data;
    if (const auto* raw = std::get_if<Bytes>(&call.body)) {
      auto header = call.header("rid");
      char* end = nullptr;
      unsigned long parsed = header ? std::strtoul(header->c_str(), &end, 10) : 0;
      // The header test has to come first, since `end` is still null without one. "12x" stops at
      // the "x" and is refused, as is an empty value or a number that does not fit 32 bits.
      if (!header || header->empty() || *end != '\0' || parsed > UINT32_MAX) throw InvokeError(std::string(kFsBadRid));
      rid = static_cast<uint32_t>(parsed);
      data = *raw;
    } else {
      rid = call.arg<uint32_t>("rid");
      auto bytes = call.arg<std::vector<uint8_t>>("data");
      data.assign(bytes.begin(), bytes.end());
    }
    // Judged again at each write: a revoke since the file was opened ends what the handle may do.
    const FsJudge judge = fsJudgeOf(call, command);
    // The check and the write share one stay inside the table's lock, so the id cannot be closed
    // and its descriptor number reused between them.
    auto error = open->with(rid, [&](int fd, const std::string& path) {
      fsCheckOpenFile(judge, fd, path);
      return fsWriteAll(fd, data.data(), data.size(), path);
    });
    if (error) throw InvokeError(*error);
    call.reply.ok(data.size());
  } else if (command == "watch") {
    auto paths = call.arg<std::vector<std::string>>("paths");
    Json options = fsOptionsOf(call);
    Channel channel = call.channel("onEvent");
    std::vector<std::string> targets;
    FsJudge judge = fsJudgeOf(call, command);
    // Every path is judged before a watch exists, so one refused path fails the whole command.
    for (const auto& path : paths) targets.push_back(fsWatchPath(judge, path));
    auto recursive = options.find("recursive");
    // Below a watched folder, folders and changes the command could not reach stay out of the watch.
    auto watch = std::make_unique<FsWatch>([channel](const Json& change) mutable { return channel.send(change); },
                                           [channel] { return channel.isOpen(); },
                                           recursive != options.end() && recursive->is_boolean() && recursive->get<bool>(),
                                           [reach = fsLiveJudgeOf(judge)](const std::string& path) {
                                             return reach.allows(path);
                                           });
    for (const auto& target : targets) {
      // A throw here destroys a watch that was not started yet, and no id has been handed out.
      if (auto error = watch->add(target, true)) throw InvokeError(*error);
    }
    // Started after all targets are added and before the table takes ownership.
    watch->start();
    call.reply.ok(watches->add(std::move(watch)));
  } else if (command == "unwatch") {
    uint32_t rid = call.arg<uint32_t>("rid");
    if (!watches->remove(rid)) throw InvokeError(std::string(kFsNoResource) + std::to_string(rid));
    call.reply.ok();
  } else if (command == "close") {
    uint32_t rid = call.arg<uint32_t>("rid");
    if (!open->close(rid)) throw InvokeError(std::string(kFsNoResource) + std::to_string(rid));
    call.reply.ok();
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The plugin's calls on the blocking pool: at most so many at once, the rest started in order as those
// end, so that calls which wait on a slow file leave the pool's other workers to the other plugins.
class FsCalls {
 public:
  void run(App& app, Task call) {
    {
      std::lock_guard lock(mutex_);
      // At the limit the call is parked in arrival order, and running_ stays as it is until a
      // finishing call picks the parked one up.
      if (running_ >= limits::kMaxFsCallsAtOnce) return waiting_.push_back(std::move(call));
      ++running_;
    }
    start(app, std::move(call));
  }

 private:
  void start(App& app, Task call) {
    app.spawnBlocking([this, &app, call = std::move(call)] {
      call();
      Task next;
      {
        std::lock_guard lock(mutex_);
        // A finishing call passes its slot on: running_ drops only when nothing waits. With a
        // limit of 2, A and B running and C parked, A's end starts C and the count stays 2; B's
        // end then finds no one and makes it 1.
        if (waiting_.empty()) return void(--running_);
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      // Done outside the lock, and as a new pool task, not as a loop on this worker, so work of
      // other plugins can get its turn in between.
      start(app, std::move(next));
    });
  }

  std::mutex mutex_;
  size_t running_ = 0;        // guarded by mutex_
  std::deque<Task> waiting_;  // guarded by mutex_
};

Plugin fsPlugin() {
  // These three live as long as the plugin's handler and are shared by its calls, which is how an
  // id from one call is found by the next.
  auto open = std::make_shared<FsOpenFiles>();
  auto watches = std::make_shared<FsWatches>();
  auto calls = std::make_shared<FsCalls>();
  return Plugin{std::string(kFsPlugin), nullptr, [open, watches, calls](Invoke& call) {
                  if (call.app == nullptr) return false;
                  // File operations block; they run on the blocking pool and answer from there.
                  auto task = std::make_shared<Invoke>(std::move(call));
                  calls->run(*task->app, [task, open, watches] {
                    // Turning the exception into a reply here also lets the queue's bookkeeping
                    // run after a failed call; otherwise its slot would stay taken.
                    try {
                      if (!fsHandle(*task, open, watches)) task->reply.error("Command plugin:fs|" + task->command + " not found");
                    } catch (const std::exception& e) {
                      task->reply.error(e.what());
                    }
                  });
                  // Means that the call was accepted, not that it succeeded: an unknown command is
                  // also accepted and gets its error later from the pool.
                  return true;
                }};
}

}  // namespace tavrin::webview
