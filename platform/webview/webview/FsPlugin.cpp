#include "webview/FsPlugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>

#include "url/Percent.h"
#include "webview/FsWatch.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kFsForbidden = "forbidden path: ";
constexpr std::string_view kFsNotAbsolute = "the path must be absolute: ";
constexpr std::string_view kFsNoData = "the file's contents are missing: send a raw body or a \"data\" byte list";
constexpr std::string_view kFsBadHeaderPath = "the \"path\" header is not a percent-encoded path";
constexpr std::string_view kFsBadHeaderOptions = "the \"options\" header is not a JSON object";
constexpr std::string_view kFsNoResource = "no open file has the id ";
constexpr std::string_view kFsBadRid = "the \"rid\" header is not a resource id";
constexpr mode_t kFsDefaultFileMode = 0666;
constexpr mode_t kFsDefaultFolderMode = 0777;

std::string fsSystemError(int error, std::string_view path) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + "): " + std::string(path);
}

bool fsFlag(const Json& options, const char* key, bool fallback) {
  if (!options.is_object()) return fallback;
  auto found = options.find(key);
  return found != options.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

mode_t fsModeOption(const Json& options, mode_t fallback) {
  if (!options.is_object()) return fallback;
  auto found = options.find("mode");
  if (found == options.end() || !found->is_number_unsigned()) return fallback;
  return static_cast<mode_t>(found->get<uint64_t>() & 07777);
}

Json fsOptionsOf(const Invoke& call) {
  auto options = call.arg<std::optional<Json>>("options");
  return options && options->is_object() ? *options : Json::object();
}

std::string fsWindowOf(const Invoke& call) { return call.webview ? call.webview->label : std::string(); }

// Checks the argument's path for the command; throws InvokeError with the refusal.
std::string fsAllowedPath(const Invoke& call, std::string_view command, const std::string& path, bool followLastLink = true) {
  std::string canonical;
  if (auto refusal = checkFsPath(*call.app, command, fsWindowOf(call), path, followLastLink, canonical)) {
    throw InvokeError(*refusal);
  }
  return canonical;
}

std::optional<std::string> fsWriteAll(int fd, const uint8_t* data, size_t size, std::string_view path) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsSystemError(errno, path);
    }
    if (n == 0) return "failed to write whole buffer: " + std::string(path);
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

Json fsTimeMs(const struct timespec& time) {
  return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1e6;
}

Json fsStatJson(const struct stat& info, bool isLink) {
  Json out = Json::object();
  out["isFile"] = S_ISREG(info.st_mode);
  out["isDirectory"] = S_ISDIR(info.st_mode);
  out["isSymlink"] = isLink;
  out["size"] = static_cast<uint64_t>(info.st_size);
  out["mtime"] = fsTimeMs(info.st_mtim);
  out["atime"] = fsTimeMs(info.st_atim);
  out["birthtime"] = nullptr;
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
  ~FsOpenFiles() {
    for (auto& [id, file] : files_) ::close(file.fd);
  }
  uint32_t add(int fd, std::string path) {
    std::lock_guard lock(mutex_);
    uint32_t id = next_++;
    files_.emplace(id, File{fd, std::move(path)});
    return id;
  }
  // The descriptor stays open while `use` runs, even if another call closes the id meanwhile.
  template <class Use>
  auto with(uint32_t id, Use use) {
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

std::string fsDecodeHeaderPath(const std::string& encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      int value = ::tavrin::url::percentEscapeValue(encoded, i);
      if (value < 0) throw InvokeError(std::string(kFsBadHeaderPath));
      c = static_cast<char>(value);
      i += 2;
    }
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

FsWriteRequest fsWriteRequest(const Invoke& call) {
  FsWriteRequest request;
  if (const auto* raw = std::get_if<Bytes>(&call.body)) {
    request.data = *raw;
    if (auto header = call.header("options")) {
      Json parsed = Json::parse(fsDecodeHeaderPath(*header), nullptr, false);
      if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) throw InvokeError(std::string(kFsBadHeaderOptions));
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

void fsWriteFile(Invoke& call) {
  std::string path;
  if (std::holds_alternative<Bytes>(call.body)) {
    auto header = call.header("path");
    if (!header) throw InvokeError(missingKeyMessage(call.command, "path"));
    path = fsDecodeHeaderPath(*header);
  } else {
    path = call.arg<std::string>("path");
  }
  FsWriteRequest request = fsWriteRequest(call);
  std::string target = fsAllowedPath(call, "write_file", path);
  int flags = O_WRONLY | O_CLOEXEC;
  if (fsFlag(request.options, "append", false)) flags |= O_APPEND; else flags |= O_TRUNC;
  if (fsFlag(request.options, "createNew", false)) flags |= O_CREAT | O_EXCL;
  else if (fsFlag(request.options, "create", true)) flags |= O_CREAT;
  int fd = ::open(target.c_str(), flags, fsModeOption(request.options, kFsDefaultFileMode));
  if (fd < 0) throw InvokeError(fsSystemError(errno, path));
  auto error = fsWriteAll(fd, request.data.data(), request.data.size(), path);
  if (::close(fd) != 0 && !error) error = fsSystemError(errno, path);
  if (error) throw InvokeError(*error);
  call.reply.ok();
}

std::optional<std::string> fsRemoveTree(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fsSystemError(errno, path);
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return fsSystemError(errno, path);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
      if (auto error = fsRemoveTree(path + "/" + name)) return error;
    }
    if (::rmdir(path.c_str()) != 0) return fsSystemError(errno, path);
    return std::nullopt;
  }
  if (::unlink(path.c_str()) != 0) return fsSystemError(errno, path);
  return std::nullopt;
}

std::optional<std::string> fsMakeFolders(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return std::nullopt;
  if (errno == EEXIST) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::nullopt;
    return fsSystemError(EEXIST, path);
  }
  if (errno != ENOENT) return fsSystemError(errno, path);
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return fsSystemError(ENOENT, path);
  if (auto error = fsMakeFolders(path.substr(0, slash), mode)) return error;
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fsSystemError(errno, path);
  return std::nullopt;
}

bool fsHandle(Invoke& call, const std::shared_ptr<FsOpenFiles>& open, const std::shared_ptr<FsWatches>& watches) {
  const std::string& command = call.command;
  if (command == "exists") {
    std::string path = call.arg<std::string>("path");
    std::string target = fsAllowedPath(call, command, path);
    struct stat info {};
    call.reply.ok(::stat(target.c_str(), &info) == 0);
  } else if (command == "stat") {
    std::string path = call.arg<std::string>("path");
    std::string target = fsAllowedPath(call, command, path);
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) throw InvokeError(fsSystemError(errno, path));
    call.reply.ok(fsStatJson(info, false));
  } else if (command == "read_dir") {
    std::string path = call.arg<std::string>("path");
    std::string target = fsAllowedPath(call, command, path);
    DIR* dir = ::opendir(target.c_str());
    if (dir == nullptr) throw InvokeError(fsSystemError(errno, path));
    std::vector<Json> entries;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      bool link = false, isDir = false, isFile = false;
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        link = S_ISLNK(info.st_mode);
        if (link && ::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) info.st_mode = 0;
        isDir = S_ISDIR(info.st_mode);
        isFile = S_ISREG(info.st_mode);
      }
      entries.push_back({{"name", std::string(name)}, {"isDirectory", isDir}, {"isFile", isFile}, {"isSymlink", link}});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
    call.reply.ok(Json(entries));
  } else if (command == "read_file") {
    std::string path = call.arg<std::string>("path");
    std::string target = fsAllowedPath(call, command, path);
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InvokeError(fsSystemError(errno, path));
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int error = errno;
        ::close(fd);
        throw InvokeError(fsSystemError(error, path));
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    call.reply.bytes(std::move(bytes));
  } else if (command == "write_file") {
    fsWriteFile(call);
  } else if (command == "mkdir") {
    std::string path = call.arg<std::string>("path");
    Json options = fsOptionsOf(call);
    std::string target = fsAllowedPath(call, command, path);
    mode_t mode = fsModeOption(options, kFsDefaultFolderMode);
    std::optional<std::string> error;
    if (fsFlag(options, "recursive", false)) {
      error = fsMakeFolders(target, mode);
    } else if (::mkdir(target.c_str(), mode) != 0) {
      error = fsSystemError(errno, path);
    }
    if (error) throw InvokeError(*error);
    call.reply.ok();
  } else if (command == "remove") {
    std::string path = call.arg<std::string>("path");
    Json options = fsOptionsOf(call);
    std::string target = fsAllowedPath(call, command, path, false);
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) throw InvokeError(fsSystemError(errno, path));
    std::optional<std::string> error;
    if (S_ISDIR(info.st_mode) && fsFlag(options, "recursive", false)) {
      error = fsRemoveTree(target);
    } else if ((S_ISDIR(info.st_mode) ? ::rmdir(target.c_str()) : ::unlink(target.c_str())) != 0) {
      error = fsSystemError(errno, path);
    }
    if (error) throw InvokeError(*error);
    call.reply.ok();
  } else if (command == "rename") {
    std::string from = call.arg<std::string>("oldPath");
    std::string to = call.arg<std::string>("newPath");
    std::string source = fsAllowedPath(call, command, from, false);
    std::string target = fsAllowedPath(call, command, to, false);
    if (::rename(source.c_str(), target.c_str()) != 0) throw InvokeError(fsSystemError(errno, from));
    call.reply.ok();
  } else if (command == "open") {
    std::string path = call.arg<std::string>("path");
    Json options = fsOptionsOf(call);
    std::string target = fsAllowedPath(call, command, path);
    bool append = fsFlag(options, "append", false);
    bool write = fsFlag(options, "write", false) || append;
    bool read = fsFlag(options, "read", !write);
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (append) flags |= O_APPEND;
    if (fsFlag(options, "truncate", false)) flags |= O_TRUNC;
    if (fsFlag(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
    else if (fsFlag(options, "create", false)) flags |= O_CREAT;
    int fd = ::open(target.c_str(), flags, fsModeOption(options, kFsDefaultFileMode));
    if (fd < 0) throw InvokeError(fsSystemError(errno, path));
    call.reply.ok(open->add(fd, target));
  } else if (command == "write") {
    uint32_t rid = 0;
    Bytes data;
    if (const auto* raw = std::get_if<Bytes>(&call.body)) {
      auto header = call.header("rid");
      char* end = nullptr;
      unsigned long parsed = header ? std::strtoul(header->c_str(), &end, 10) : 0;
      if (!header || header->empty() || *end != '\0' || parsed > UINT32_MAX) throw InvokeError(std::string(kFsBadRid));
      rid = static_cast<uint32_t>(parsed);
      data = *raw;
    } else {
      rid = call.arg<uint32_t>("rid");
      auto bytes = call.arg<std::vector<uint8_t>>("data");
      data.assign(bytes.begin(), bytes.end());
    }
    auto error = open->with(rid, [&](int fd, const std::string& path) { return fsWriteAll(fd, data.data(), data.size(), path); });
    if (error) throw InvokeError(*error);
    call.reply.ok(data.size());
  } else if (command == "watch") {
    auto paths = call.arg<std::vector<std::string>>("paths");
    Json options = fsOptionsOf(call);
    Channel channel = call.channel("onEvent");
    std::vector<std::string> targets;
    for (const auto& path : paths) targets.push_back(fsAllowedPath(call, command, path));
    auto watch = std::make_unique<FsWatch>([channel](const Json& change) mutable { return channel.send(change); },
                                           [channel] { return channel.isOpen(); }, fsFlag(options, "recursive", false));
    for (const auto& target : targets) {
      if (auto error = watch->add(target, true)) throw InvokeError(*error);
    }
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

std::string forbiddenPathMessage(std::string_view path) { return std::string(kFsForbidden) + std::string(path); }

std::optional<std::string> checkFsPath(const App& app, std::string_view command, std::string_view window,
                                       std::string_view path, bool followLastLink, std::string& canonical) {
  if (path.empty() || path.front() != '/') return std::string(kFsNotAbsolute) + std::string(path);
  canonical = canonicalForScope(path, followLastLink);
  const FsScope& scope = app.fsScope();
  ScopeLists lists = app.authority().commandScope("plugin:fs|" + std::string(command), window);
  ScopeCheck extra;
  for (auto [from, to] : {std::pair{&lists.allow, &extra.allow}, std::pair{&lists.deny, &extra.deny}}) {
    for (const auto& entry : *from) {
      if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
        to->push_back(scope.expand(entry["path"].get<std::string>()));
      }
    }
  }
  if (!scope.isAllowedCanonical(canonical, &extra)) return forbiddenPathMessage(path);
  return std::nullopt;
}

Plugin fsPlugin() {
  auto open = std::make_shared<FsOpenFiles>();
  auto watches = std::make_shared<FsWatches>();
  return Plugin{std::string(kFsPlugin), nullptr, [open, watches](Invoke& call) {
                  if (call.app == nullptr) return false;
                  // File operations block; they run on the blocking pool and answer from there.
                  auto task = std::make_shared<Invoke>(std::move(call));
                  task->app->spawnBlocking([task, open, watches] {
                    try {
                      if (!fsHandle(*task, open, watches)) task->reply.error("Command plugin:fs|" + task->command + " not found");
                    } catch (const std::exception& e) {
                      task->reply.error(e.what());
                    }
                  });
                  return true;
                }};
}

}  // namespace tavrin::webview
