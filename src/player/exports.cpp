#include "player/exports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "player/player.h"
#include "player/text.h"
#include "webview/Invoke.h"

namespace tavrin::shell::player {

namespace exports {

namespace {

constexpr std::string_view kExtensions[] = {"mp4", "png", "wav"};

Status osError(int number) { return Error{text::os_error(number)}; }

bool isIdByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Removes the folder `name` in `parent` with its tree. Entries are opened without following links, so a
// link inside goes as a link and what it points at stays. Answers 0 or the error number.
int removeTree(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  int error = 0;
  while (error == 0) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    if (unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) continue;
    // Linux answers EISDIR for a folder.
    if (errno == EISDIR || errno == EPERM) {
      error = removeTree(fd, entry->d_name);
    } else {
      error = errno;
    }
  }
  closedir(dir);
  if (error != 0) return error;
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// A path's components as they count for equality: the root, then the names; repeated and trailing
// separators and "." after the first component do not count, ".." does.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
  bool operator==(const Components&) const = default;
};

Components componentsOf(std::string_view path) {
  Components out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    // A "." that begins a relative path is a component of its own.
    const bool keepsDot = at == 0 && name == ".";
    if (!name.empty() && (name != "." || keepsDot)) out.names.push_back(name);
    at = end + 1;
  }
  return out;
}

// The final component that names something: none for a root, "." or a path ending in "..".
std::optional<std::string_view> finalName(std::string_view path) {
  const Components parts = componentsOf(path);
  if (parts.names.empty()) return std::nullopt;
  const std::string_view last = parts.names.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

}  // namespace

bool OnceFolder::set(std::filesystem::path folder) {
  auto* candidate = new std::filesystem::path(std::move(folder));
  const std::filesystem::path* expected = nullptr;
  if (value_.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) return true;
  delete candidate;
  return false;
}

std::optional<std::filesystem::path> folder(const webview::AppFolders& folders) {
  if (folders.cache.empty()) return std::nullopt;
  return std::filesystem::path(folders.cache) / kFolderName;
}

std::optional<std::filesystem::path> folder(const webview::App& app) { return folder(app.folders()); }

Status prepare(const std::filesystem::path& folder) {
  struct stat standing;
  if (lstat(folder.c_str(), &standing) != 0) {
    if (errno != ENOENT) return osError(errno);
  } else if (S_ISLNK(standing.st_mode)) {
    if (unlink(folder.c_str()) != 0) return osError(errno);
  } else if (int error = removeTree(AT_FDCWD, folder.c_str()); error != 0) {
    // A regular file in the folder's place ends here, untouched, with ENOTDIR.
    return osError(error);
  }

  std::error_code code;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), code);
    if (code) return osError(code.value());
  }
  // Owner-only from the start, so the folder never exists with wider rights.
  if (mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    struct stat made;
    if (error != EEXIST || stat(folder.c_str(), &made) != 0 || !S_ISDIR(made.st_mode)) return osError(error);
  }
  // The umask may have taken more than asked.
  if (chmod(folder.c_str(), 0700) != 0) return osError(errno);
  return done();
}

Result<std::filesystem::path> path_for(const std::filesystem::path& folder, std::string_view id,
                                       std::string_view extension) {
  bool idOk = !id.empty() && id.size() <= kLongestId;
  for (char c : id) idOk = idOk && isIdByte(c);
  if (!idOk) return Error{kBadId};
  bool known = false;
  for (std::string_view candidate : kExtensions) known = known || extension == candidate;
  if (!known) return Error{kBadExtension};
  std::string name(id);
  name += '.';
  name += extension;
  return folder / name;
}

Status remove(const std::filesystem::path& folder, std::string_view path) {
  auto name = finalName(path);
  if (!name || !text::valid_utf8(*name)) return Error{kNamesNoExport};
  const size_t dot = name->rfind('.');
  if (dot == std::string_view::npos) return Error{kNamesNoExport};
  auto expected = path_for(folder, name->substr(0, dot), name->substr(dot + 1));
  if (!expected) return Error{std::move(expected).take_error()};
  if (componentsOf(expected->native()) != componentsOf(path)) return Error{kNotInside};
  if (unlink(expected->c_str()) != 0 && errno != ENOENT) return osError(errno);
  return done();
}

webview::Plugin plugin() {
  return {kPluginName,
          [](webview::App& app, const webview::Json&) {
            auto state = app.state<PlayerState>();
            auto where = folder(app);
            if (state && where) state->prepare_exports(*where);
          },
          nullptr};
}

Result<std::string> export_path(const PlayerState& state, std::string_view id, std::string_view extension) {
  const std::filesystem::path* exports = state.exports.get();
  if (exports == nullptr) return Error{kNoFolder};
  auto path = path_for(*exports, id, extension);
  if (!path) return Error{std::move(path).take_error()};
  // Only the folder part can fail: the name is ASCII.
  if (!text::valid_utf8(path->native())) return Error{kFolderNotUtf8};
  return path->native();
}

Status export_remove(const PlayerState& state, std::string_view path) {
  const std::filesystem::path* exports = state.exports.get();
  if (exports == nullptr) return Error{kNoFolder};
  return remove(*exports, path);
}

Status export_cancel(PlayerState& state, std::string_view id) {
  auto native = state.running();
  if (!native) return Error{std::move(native).take_error()};
  return (*native)->export_cancel(id);
}

void render_offscreen(Framework& app, uint32_t width, uint32_t height, double time_ms, window::Then<Pixels> then) {
  auto state = app.state();
  auto native = state ? state->running() : Result<std::shared_ptr<Native>>(Error{kNotRunning});
  if (!native) return then(Error{native.error()});
  // Answers kTaskDidNotComplete when the pool drops the job unrun.
  auto once = std::make_shared<window::detail::Once<Pixels>>(std::move(then));
  app.spawn_blocking([native = std::move(*native), width, height, time_ms, once]() mutable {
    auto pixels = native->render_offscreen(width, height, time_ms);
    // The player may be stopped meanwhile; this job's reference goes as soon as the call is over.
    native.reset();
    (*once)(std::move(pixels));
  });
}

}  // namespace exports

void PlayerState::prepare_exports(const std::filesystem::path& folder) {
  // A failure is nobody's to report: the players of this run simply get no exports folder.
  if (exports::prepare(folder)) exports.set(folder);
}

void player_export_path(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto path = exports::export_path(*state, call.arg<std::string_view>("id"), call.arg<std::string_view>("extension"));
  if (!path) return void(call.reply.error(path.error()));
  call.reply.ok(*path);
}

void player_export_remove(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto removed = exports::export_remove(*state, call.arg<std::string>("path"));
  if (!removed) return void(call.reply.error(removed.error()));
  call.reply.ok();
}

void player_export_cancel(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto cancelled = exports::export_cancel(*state, call.arg<std::string_view>("id"));
  if (!cancelled) return void(call.reply.error(cancelled.error()));
  call.reply.ok();
}

void player_render_offscreen(webview::Invoke& call) {
  call.state<PlayerState>("state");
  const auto width = call.arg<uint32_t>("width");
  const auto height = call.arg<uint32_t>("height");
  const auto time_ms = call.arg<double>("timeMs");
  // The reply outlives the call: it is answered from the blocking pool.
  auto reply = std::make_shared<webview::Reply>(std::move(call.reply));
  exports::render_offscreen(*Framework::of(*call.app), width, height, time_ms, [reply](Result<Pixels> rendered) {
    if (!rendered) return void(reply->error(rendered.error()));
    auto bytes = rendered->bytes();
    reply->bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
}

}  // namespace tavrin::shell::player
