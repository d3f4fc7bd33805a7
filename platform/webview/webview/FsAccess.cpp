#include "webview/FsAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "input_limits.h"
#include "webview/Invoke.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kAccessForbidden = "forbidden path: ";
constexpr std::string_view kAccessNotAbsolute = "the path must be absolute: ";
constexpr mode_t kAccessFileMode = 0666;
constexpr mode_t kAccessFolderMode = 0777;
// The kernel's own limit on links followed in one lookup.
constexpr int kAccessMaxLinks = 40;
// Stands between the names of a link's target and what followed the link: the place the link landed is judged there.
constexpr std::string_view kAccessLanded = "/";
// Entries looked at, over all denied folders, to tell whether a file with several names is a denied file. Past
// it the file is refused: the deny list holds small folders (keys, tokens, the application's own data).
constexpr size_t kAccessAliasBudget = 200000;

// A failure of the system rather than a refusal: `exists` answers false for these.
struct AccessSystemError : InvokeError {
  using InvokeError::InvokeError;
};

[[noreturn]] void accessFail(int error, std::string_view path) {
  throw AccessSystemError(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + "): " +
                          std::string(path));
}

[[noreturn]] void accessRefuse(std::string_view path) { throw InvokeError(forbiddenPathMessage(path)); }

std::string accessJoin(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

std::string accessParentOf(const std::string& real) {
  size_t slash = real.rfind('/');
  return slash == 0 ? std::string("/") : real.substr(0, slash);
}

bool accessFlag(const Json& options, const char* key, bool fallback) {
  if (!options.is_object()) return fallback;
  auto found = options.find(key);
  return found != options.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

mode_t accessMode(const Json& options, mode_t fallback) {
  if (!options.is_object()) return fallback;
  auto found = options.find("mode");
  if (found == options.end() || !found->is_number_unsigned()) return fallback;
  return static_cast<mode_t>(found->get<uint64_t>() & 07777);
}

std::atomic<bool> accessHasOpenat2{true};

// One name inside an open folder, never through a link or a magic link; openat with O_NOFOLLOW where
// the kernel lacks openat2. `name` is a single name, never "..".
int accessOpenIn(int folder, const std::string& name, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
#ifdef SYS_openat2
  if (accessHasOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // Seccomp filters may answer EPERM for a call they do not know.
    if (errno == ENOSYS) accessHasOpenat2.store(false, std::memory_order_relaxed);
    if (errno == EPERM) {
      int fallback = ::openat(folder, name.c_str(), flags, mode);
      if (fallback >= 0) accessHasOpenat2.store(false, std::memory_order_relaxed);
      return fallback;
    }
  }
#endif
  return ::openat(folder, name.c_str(), flags, mode);
}

// Every entry below the open folder, depth first, an entry before what it holds; `visit` gets the entry's
// folder descriptor, its name, its path relative to the top and whether it is a folder (links are not
// followed). The error number of the first failure, 0 when the walk was whole.
using AccessVisit = std::function<void(int folder, const std::string& name, const std::string& relative, bool isFolder)>;

int accessWalk(int folder, const std::string& relative, const AccessVisit& visit, const AccessVisit& after) {
  int listed = ::dup(folder);
  if (listed < 0) return errno;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    int error = errno;
    ::close(listed);
    return error;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    std::string path = relative.empty() ? name : relative + "/" + name;
    bool isFolder = S_ISDIR(info.st_mode);
    if (visit) visit(folder, name, path, isFolder);
    if (isFolder) {
      FsFd inner(accessOpenIn(folder, name, O_RDONLY | O_DIRECTORY, 0));
      if (inner.get() < 0) return errno;
      if (int error = accessWalk(inner.get(), path, visit, after)) return error;
    }
    if (after) after(folder, name, path, isFolder);
  }
  return 0;
}

FsFd accessOpenFolderOf(const FsTarget& target, std::string_view path) {
  FsFd folder(accessOpenIn(target.parent.get(), target.name, O_RDONLY | O_DIRECTORY, 0));
  if (folder.get() < 0) accessFail(errno, path);
  return folder;
}

// Refuses when an entry below the folder is denied where it is, or would be once the folder is at `movedTo`.
void accessRefuseDeniedEntries(const FsJudge& judge, const FsTarget& target, std::string_view path,
                               const std::string* movedTo, std::string_view movedPath) {
  FsFd folder = accessOpenFolderOf(target, path);
  int error = accessWalk(folder.get(), "", [&](int, const std::string&, const std::string& relative, bool) {
    if (judge.forbids(accessJoin(target.real, relative))) accessRefuse(path);
    if (movedTo != nullptr && judge.forbids(accessJoin(*movedTo, relative))) accessRefuse(movedPath);
  }, nullptr);
  if (error != 0) accessFail(error, path);
}

// The folder a pattern names before its first wildcard, with escaped characters taken literally; whether the
// whole pattern is that literal path.
std::pair<std::string, bool> accessLiteralPrefix(const std::string& pattern) {
  std::string folder;
  size_t start = 1;
  while (start <= pattern.size()) {
    const size_t end = std::min(pattern.find('/', start), pattern.size());
    std::string name;
    bool literal = true;
    for (size_t i = start; i < end && literal; ++i) {
      const char c = pattern[i];
      if (c == '[' && i + 2 < end && pattern[i + 2] == ']') {
        name.push_back(pattern[i + 1]);
        i += 2;
      } else if (c == '*' || c == '?' || c == '[') {
        literal = false;
      } else {
        name.push_back(c);
      }
    }
    if (!literal) return {folder.empty() ? "/" : folder, false};
    if (!name.empty()) folder += "/" + name;
    start = end + 1;
  }
  return {folder.empty() ? "/" : folder, true};
}

// Whether a file below the open folder is the object `info` describes under a name the judge forbids.
bool accessFindAlias(const FsJudge& judge, int folder, const std::string& real, const struct stat& info,
                     size_t& budget) {
  FsFd listed(::dup(folder));
  DIR* dir = listed.get() < 0 ? nullptr : ::fdopendir(listed.get());
  if (dir == nullptr) return false;
  listed.release();
  ::rewinddir(dir);
  std::vector<std::string> folders;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0 || --budget == 0) {
      found = true;
      break;
    }
    struct stat seen {};
    if (::fstatat(folder, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(seen.st_mode)) {
      folders.emplace_back(name);
    } else if (seen.st_dev == info.st_dev && seen.st_ino == info.st_ino && judge.forbids(accessJoin(real, name))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  for (size_t i = 0; !found && i < folders.size(); ++i) {
    FsFd inner(accessOpenIn(folder, folders[i], O_RDONLY | O_DIRECTORY, 0));
    if (inner.get() >= 0) found = accessFindAlias(judge, inner.get(), accessJoin(real, folders[i]), info, budget);
  }
  return found;
}

// Refuses a file with more than one name when one of the others is denied: a hard link made by another
// program would read or change a denied file under an allowed name. Only the denied folders are looked
// through, as the inode has no list of its names; a pattern with a wildcard in its first name has no folder
// to look through and is not searched.
void accessRefuseDeniedAlias(const FsJudge& judge, const struct stat& info, std::string_view path) {
  if (!S_ISREG(info.st_mode) || info.st_nlink <= 1) return;
  std::vector<std::string> denied = judge.scope.forbiddenPatterns();
  denied.insert(denied.end(), judge.extra.deny.begin(), judge.extra.deny.end());
  std::vector<std::string> folders;
  size_t budget = kAccessAliasBudget;
  for (const auto& pattern : denied) {
    auto [folder, whole] = accessLiteralPrefix(pattern);
    if (whole) {
      struct stat seen {};
      if (::stat(folder.c_str(), &seen) == 0 && seen.st_dev == info.st_dev && seen.st_ino == info.st_ino) {
        accessRefuse(path);
      }
    } else if (folder != "/") {
      folders.push_back(folder);
    }
  }
  // Each folder once: one inside another is looked through with it.
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> outer;
  for (const auto& folder : folders) {
    const bool inside = std::any_of(outer.begin(), outer.end(), [&](const std::string& kept) {
      return folder == kept || folder.starts_with(kept + "/");
    });
    if (!inside) outer.push_back(folder);
  }
  folders = std::move(outer);
  for (const auto& folder : folders) {
    FsFd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (open.get() >= 0 && accessFindAlias(judge, open.get(), folder, info, budget)) accessRefuse(path);
  }
}

void accessRefuseDeniedAlias(const FsJudge& judge, int fd, std::string_view path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) accessFail(errno, path);
  accessRefuseDeniedAlias(judge, info, path);
}

// FIFOs, devices and sockets are refused before they are opened, and opened without waiting in case one
// took a file's place since: opening or reading one could hold a worker until another process acts.
void accessRefuseSpecial(const struct stat& info, std::string_view path) {
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    throw InvokeError(std::string(limits::kNotRegularFile) + ": " + std::string(path));
  }
}

FsFd accessOpenFile(const FsTarget& target, int flags, mode_t mode, std::string_view path) {
  if (target.exists) accessRefuseSpecial(target.info, path);
  FsFd file(accessOpenIn(target.parent.get(), target.name, flags | O_NONBLOCK | O_NOCTTY, mode));
  if (file.get() < 0) accessFail(errno, path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) accessFail(errno, path);
  accessRefuseSpecial(info, path);
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

// Opens the target for writing and only then empties it, so that a file refused once open is left whole.
FsFd accessOpenToWrite(const FsJudge& judge, const FsTarget& target, int flags, mode_t mode, std::string_view path) {
  const bool truncate = (flags & O_TRUNC) != 0;
  FsFd file = accessOpenFile(target, flags & ~O_TRUNC, mode, path);
  accessRefuseDeniedAlias(judge, file.get(), path);
  if (truncate && ::ftruncate(file.get(), 0) != 0) accessFail(errno, path);
  return file;
}

}  // namespace

std::string forbiddenPathMessage(std::string_view path) { return std::string(kAccessForbidden) + std::string(path); }

bool FsLiveJudge::allows(std::string_view real) const {
  auto matchesAny = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& pattern) { return pathGlobMatch(pattern, real, options); });
  };
  if (matchesAny(extra.deny)) return false;
  std::lock_guard lock(patterns->mutex);
  return !matchesAny(patterns->forbidden) && (matchesAny(patterns->allowed) || matchesAny(extra.allow));
}

FsLiveJudge fsLiveJudgeOf(const FsJudge& judge) {
  return FsLiveJudge{judge.scope.patterns(), judge.extra, judge.scope.options()};
}

FsFd& FsFd::operator=(FsFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FsFd::~FsFd() {
  if (fd_ >= 0) ::close(fd_);
}

int FsFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

FsTarget fsResolve(const FsJudge& judge, std::string_view path, bool followLast, const mode_t* createFolders) {
  if (path.empty() || path.front() != '/') throw InvokeError(std::string(kAccessNotAbsolute) + std::string(path));
  if (path.find('\0') != std::string_view::npos) accessRefuse(path);
  // The kernel's own bound: a walk over a longer text would only cost time before failing.
  if (path.size() >= PATH_MAX) accessFail(ENAMETOOLONG, path);
  std::deque<std::string> pending;
  auto pushNames = [&pending](std::string_view text, bool front) {
    std::vector<std::string> names;
    for (size_t start = 0; start <= text.size();) {
      size_t end = std::min(text.find('/', start), text.size());
      if (end > start) names.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (front) {
      pending.insert(pending.begin(), names.begin(), names.end());
    } else {
      pending.insert(pending.end(), names.begin(), names.end());
    }
  };
  pushNames(path, false);
  auto namesAfterFront = [&pending] {
    return std::any_of(pending.begin(), pending.end(), [](const std::string& token) { return token != kAccessLanded; });
  };

  FsFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) accessFail(errno, path);
  std::string real = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == kAccessLanded) {
      if (!judge.allows(real)) accessRefuse(path);
      continue;
    }
    if (name == ".") continue;
    if (name == "..") {
      if (real == "/") continue;
      FsFd up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.get() < 0) accessFail(errno, path);
      folder = std::move(up);
      real = accessParentOf(real);
      continue;
    }
    const bool last = !namesAfterFront();
    FsFd next(accessOpenIn(folder.get(), name, O_PATH, 0));
    if (next.get() < 0 && errno == ENOENT && !last && createFolders != nullptr) {
      if (!judge.allows(accessJoin(real, name))) accessRefuse(path);
      if (::mkdirat(folder.get(), name.c_str(), *createFolders) != 0 && errno != EEXIST) accessFail(errno, path);
      next = FsFd(accessOpenIn(folder.get(), name, O_PATH, 0));
    }
    if (next.get() < 0) {
      int error = errno;
      if (error == ENOENT && last) {
        FsTarget target{std::move(folder), name, accessJoin(real, name), false, {}};
        if (!judge.allows(target.real)) accessRefuse(path);
        return target;
      }
      // Judged as the names read, so a path out of the scope is refused whether or not it exists.
      std::string rest = accessJoin(real, name);
      for (const auto& token : pending) {
        if (token != kAccessLanded) rest = accessJoin(rest, token);
      }
      if (!judge.allows(rest)) accessRefuse(path);
      accessFail(error, path);
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) accessFail(errno, path);
    if (S_ISLNK(info.st_mode) && (!last || followLast)) {
      if (++links > kAccessMaxLinks) accessFail(ELOOP, path);
      std::string target(PATH_MAX, '\0');
      ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
      if (length < 0) accessFail(errno, path);
      target.resize(static_cast<size_t>(length));
      if (target.empty()) accessFail(ENOENT, path);
      pending.push_front(std::string(kAccessLanded));
      pushNames(target, true);
      if (target.front() == '/') {
        FsFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) accessFail(errno, path);
        folder = std::move(root);
        real = "/";
      }
      continue;
    }
    if (last) {
      FsTarget target{std::move(folder), name, accessJoin(real, name), true, info};
      if (!judge.allows(target.real)) accessRefuse(path);
      return target;
    }
    if (!S_ISDIR(info.st_mode)) {
      std::string rest = accessJoin(real, name);
      for (const auto& token : pending) {
        if (token != kAccessLanded) rest = accessJoin(rest, token);
      }
      if (!judge.allows(rest)) accessRefuse(path);
      accessFail(ENOTDIR, path);
    }
    folder = std::move(next);
    real = accessJoin(real, name);
  }
  // The path ended in a folder reached by "." or "..": the object is that folder, held by its parent.
  FsTarget target;
  target.exists = true;
  if (::fstat(folder.get(), &target.info) != 0) accessFail(errno, path);
  target.real = real;
  if (real == "/") {
    target.name = ".";
    target.parent = std::move(folder);
  } else {
    target.name = real.substr(real.rfind('/') + 1);
    target.parent = FsFd(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (target.parent.get() < 0) accessFail(errno, path);
  }
  if (!judge.allows(target.real)) accessRefuse(path);
  return target;
}

bool fsExists(const FsJudge& judge, std::string_view path) {
  try {
    return fsResolve(judge, path, true).exists;
  } catch (const AccessSystemError&) {
    return false;
  }
}

struct stat fsStat(const FsJudge& judge, std::string_view path) {
  FsTarget target = fsResolve(judge, path, true);
  if (!target.exists) accessFail(ENOENT, path);
  accessRefuseDeniedAlias(judge, target.info, path);
  return target.info;
}

Json fsReadDir(const FsJudge& judge, std::string_view path) {
  FsTarget target = fsResolve(judge, path, true);
  if (!target.exists) accessFail(ENOENT, path);
  FsFd folder = accessOpenFolderOf(target, path);
  std::vector<Json> entries;
  FsFd listed(::dup(folder.get()));
  DIR* dir = listed.get() < 0 ? nullptr : ::fdopendir(listed.get());
  if (dir == nullptr) accessFail(errno, path);
  listed.release();
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    bool link = false, isDir = false, isFile = false;
    if (::fstatat(folder.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      link = S_ISLNK(info.st_mode);
      if (link) {
        // What a link points at is told only when the command could reach it.
        info.st_mode = 0;
        try {
          FsTarget reached = fsResolve(judge, accessJoin(target.real, name), true);
          if (reached.exists) info = reached.info;
        } catch (const InvokeError&) {
        }
      }
      isDir = S_ISDIR(info.st_mode);
      isFile = S_ISREG(info.st_mode);
    }
    entries.push_back({{"name", std::string(name)}, {"isDirectory", isDir}, {"isFile", isFile}, {"isSymlink", link}});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  return Json(entries);
}

std::string fsReadFile(const FsJudge& judge, std::string_view path) {
  FsTarget target = fsResolve(judge, path, true);
  FsFd file = accessOpenFile(target, O_RDONLY, 0, path);
  accessRefuseDeniedAlias(judge, file.get(), path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) accessFail(errno, path);
  if (static_cast<uint64_t>(info.st_size) > limits::kMaxReadFileBytes) {
    throw InvokeError(std::string(limits::kReadFileTooLarge));
  }
  // Read into one buffer of the file's size; a file that grows meanwhile is held to the bound too.
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  char more[64 * 1024];
  for (;;) {
    const bool within = done < bytes.size();
    ssize_t n = within ? ::read(file.get(), bytes.data() + done, bytes.size() - done)
                       : ::read(file.get(), more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) accessFail(errno, path);
    if (n == 0) break;
    if (!within) {
      if (done + static_cast<size_t>(n) > limits::kMaxReadFileBytes) throw InvokeError(std::string(limits::kReadFileTooLarge));
      bytes.resize(done);
      bytes.append(more, static_cast<size_t>(n));
    }
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::optional<std::string> fsWriteAll(int fd, const uint8_t* data, size_t size, std::string_view path) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + "): " + std::string(path);
    }
    if (n == 0) return "failed to write whole buffer: " + std::string(path);
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

void fsWriteFile(const FsJudge& judge, std::string_view path, const uint8_t* data, size_t size, const Json& options) {
  FsTarget target = fsResolve(judge, path, true);
  int flags = O_WRONLY;
  flags |= accessFlag(options, "append", false) ? O_APPEND : O_TRUNC;
  if (accessFlag(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
  else if (accessFlag(options, "create", true)) flags |= O_CREAT;
  FsFd file = accessOpenToWrite(judge, target, flags, accessMode(options, kAccessFileMode), path);
  auto error = fsWriteAll(file.get(), data, size, path);
  if (::close(file.release()) != 0 && !error) accessFail(errno, path);
  if (error) throw AccessSystemError(*error);
}

void fsMkdir(const FsJudge& judge, std::string_view path, const Json& options) {
  mode_t mode = accessMode(options, kAccessFolderMode);
  bool recursive = accessFlag(options, "recursive", false);
  FsTarget target = fsResolve(judge, path, recursive, recursive ? &mode : nullptr);
  if (target.exists) {
    if (recursive && S_ISDIR(target.info.st_mode)) return;
    accessFail(EEXIST, path);
  }
  if (::mkdirat(target.parent.get(), target.name.c_str(), mode) != 0 && !(recursive && errno == EEXIST)) {
    accessFail(errno, path);
  }
}

void fsRemove(const FsJudge& judge, std::string_view path, const Json& options) {
  FsTarget target = fsResolve(judge, path, false);
  if (!target.exists) accessFail(ENOENT, path);
  bool folder = S_ISDIR(target.info.st_mode);
  if (folder && accessFlag(options, "recursive", false)) {
    // Judged whole before anything goes: a denied entry anywhere below keeps the folder as it is.
    accessRefuseDeniedEntries(judge, target, path, nullptr, {});
    FsFd top = accessOpenFolderOf(target, path);
    int error = accessWalk(top.get(), "", nullptr, [&](int parent, const std::string& name, const std::string& relative, bool isFolder) {
      if (judge.forbids(accessJoin(target.real, relative))) accessRefuse(path);
      if (::unlinkat(parent, name.c_str(), isFolder ? AT_REMOVEDIR : 0) != 0) accessFail(errno, accessJoin(target.real, relative));
    });
    if (error != 0) accessFail(error, path);
  }
  if (::unlinkat(target.parent.get(), target.name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) accessFail(errno, path);
}

void fsRename(const FsJudge& judge, std::string_view from, std::string_view to) {
  FsTarget source = fsResolve(judge, from, false);
  FsTarget target = fsResolve(judge, to, false);
  if (!source.exists) accessFail(ENOENT, from);
  // A folder moves with everything in it: each entry is judged where it is and where it would land.
  if (S_ISDIR(source.info.st_mode)) accessRefuseDeniedEntries(judge, source, from, &target.real, to);
  // A folder that is replaced goes with what it holds.
  if (target.exists && S_ISDIR(target.info.st_mode)) accessRefuseDeniedEntries(judge, target, to, nullptr, {});
  if (::renameat(source.parent.get(), source.name.c_str(), target.parent.get(), target.name.c_str()) != 0) {
    accessFail(errno, from);
  }
}

int fsOpen(const FsJudge& judge, std::string_view path, const Json& options) {
  FsTarget target = fsResolve(judge, path, true);
  bool append = accessFlag(options, "append", false);
  bool write = accessFlag(options, "write", false) || append;
  bool read = accessFlag(options, "read", !write);
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (accessFlag(options, "truncate", false)) flags |= O_TRUNC;
  if (accessFlag(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
  else if (accessFlag(options, "create", false)) flags |= O_CREAT;
  return accessOpenToWrite(judge, target, flags, accessMode(options, kAccessFileMode), path).release();
}

void fsCheckOpenFile(const FsJudge& judge, int fd, std::string_view path) {
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  std::string place(PATH_MAX, '\0');
  const ssize_t length = ::readlink(held.c_str(), place.data(), place.size());
  if (length < 0) accessFail(errno, path);
  place.resize(static_cast<size_t>(length));
  // A file removed since keeps the place it had.
  constexpr std::string_view kDeleted = " (deleted)";
  if (place.ends_with(kDeleted)) place.resize(place.size() - kDeleted.size());
  if (place.empty() || place.front() != '/' || !judge.allows(place)) accessRefuse(path);
  accessRefuseDeniedAlias(judge, fd, path);
}

std::string fsWatchPath(const FsJudge& judge, std::string_view path) { return fsResolve(judge, path, true).real; }

}  // namespace tavrin::webview
