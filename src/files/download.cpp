/*
 * Brings an https body into a file the user picked. The command moves its call onto the blocking
 * pool, where files_download checks first the address and then the target before anything is
 * requested. fetch then drives a PartialFile through two callbacks, one creating the file and one
 * writing each piece to its descriptor, and commit comes last. Errors travel as optional text in
 * which nothing means success, and the first error ends the run.
 */
#include "files/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace tavrin::shell::files {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOnlyHttps = "only https downloads are allowed, not ";
constexpr std::string_view kNotUrl = "relative URL without a base: ";
constexpr std::string_view kNotPicked = " was not picked in a save dialog";
constexpr std::string_view kWriteZero = "failed to write whole buffer";
constexpr int kNameAttempts = 16;

std::string systemText(int error) { return std::strerror(error); }

// Compares whole path components, not characters: "/u/database" is not inside "/u/data", while
// "/u/data" itself counts as inside. Nothing is resolved here, so the answer holds only for paths
// that are already canonical.
bool isInside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::variant<url::Url, Failure> download_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return Failure{std::string(kNotUrl) + std::string(text)};
  if (parsed->scheme() != "https") return Failure{std::string(kOnlyHttps) + parsed->scheme()};
  return *parsed;
}

std::variant<std::string, Failure> download_target(const webview::FsScope& scope, const std::vector<std::string>& dataDirs,
                                                   std::string_view path) {
  Failure refused{std::string(path) + std::string(kNotPicked)};
  std::string given(path);
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it. A target that does not exist yet
  // fails the call and passes on to the next checks.
  if (::lstat(given.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return refused;
  fs::path requested(given);
  if (!requested.has_filename() || !requested.has_parent_path()) return refused;
  std::error_code error;
  // Only the folder is resolved, since canonical fails on a missing path and the target may be
  // new. The scope and data-folder checks then see where the folder's links lead, not the spelling
  // that was given.
  fs::path parent = fs::canonical(requested.parent_path(), error);
  if (error || !fs::is_directory(parent, error)) return refused;
  fs::path target = parent / requested.filename();
  if (!scope.isAllowedCanonical(target.string())) return refused;
  for (const auto& folder : dataDirs) {
    if (isInside(target, fs::path(folder))) return refused;
  }
  return target.string();
}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty() && !committed_) ::unlink(path_.c_str());
}

std::optional<std::string> PartialFile::create() {
  fs::path target(target_);
  std::string folder = target.parent_path().string();
  std::string name = target.filename().string();
  std::random_device random;
  // Starts as EEXIST to enter the loop. Only a taken name is worth another try; a different error
  // ends the loop at once.
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    // With the target "/d/a.txt" and the random value 0x1f this gives "/d/.a.txt.0000001f.part".
    // The shared folder matters to commit, because rename cannot cross file systems.
    std::string candidate = folder + "/." + name + "." + suffix + ".part";
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(candidate);
      return std::nullopt;
    }
    error = errno;
  }
  return systemText(error);
}

std::optional<std::string> PartialFile::commit() {
  if (fd_ < 0) return systemText(EBADF);
  int fd = fd_;
  // Cleared before anything can fail, so the destructor does not close the same descriptor again.
  // It still removes the file if a later step fails.
  fd_ = -1;
  // Flushed before the rename, so the target's name does not pass to data that has yet to reach
  // the disk.
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return systemText(error);
  }
  if (::close(fd) != 0) return systemText(errno);
  // rename() replaces a link at the target itself, never what it points to.
  if (::rename(path_.c_str(), target_.c_str()) != 0) return systemText(errno);
  committed_ = true;
  return std::nullopt;
}

std::optional<std::string> fetch(const webview::HttpsOptions& options, const url::Url& address,
                                 const std::function<std::optional<std::string>()>& onStart,
                                 const std::function<std::optional<std::string>(std::string_view)>& onChunk) {
  webview::HttpsClient client(options);
  std::optional<std::string> callbackError;
  auto result = client.get(
      address.text(),
      [&](std::optional<uint64_t>) {
        callbackError = onStart();
        return !callbackError;
      },
      [&](std::string_view bytes) {
        callbackError = onChunk(bytes);
        return !callbackError;
      });
  // Looked at before the client's own result, so a failed create or write is reported with its own
  // text.
  if (callbackError) return callbackError;
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return std::nullopt;
}

// A write may take only part of the piece: if 4 of 10 bytes go out, the next call starts at offset
// 4 with 6 left. An interrupted call is repeated, and an empty piece succeeds without a call.
std::optional<std::string> write_body(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemText(errno);
    }
    if (n == 0) return std::string(kWriteZero);
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> files_download(const webview::HttpsOptions& options, const webview::FsScope& scope,
                                          const std::vector<std::string>& dataDirs, std::string_view url,
                                          std::string_view path) {
  auto address = download_url(url);
  if (auto* failure = std::get_if<Failure>(&address)) return failure->text;
  auto target = download_target(scope, dataDirs, path);
  if (auto* failure = std::get_if<Failure>(&target)) return failure->text;
  // Declared outside the fetch, so an early return below destroys it and removes what was written.
  PartialFile file(std::get<std::string>(target));
  auto error = fetch(
      options, std::get<url::Url>(address), [&] { return file.create(); },
      [&](std::string_view bytes) { return write_body(file.fd(), bytes); });
  if (error) return error;
  return file.commit();
}

void files_download_command(webview::Invoke& call) {
  auto url = call.arg<std::string>("url");
  auto path = call.arg<std::string>("path");
  webview::App* app = call.app;
  if (app == nullptr) return void(call.reply.error(webview::stateNotManagedMessage(call.command, "scope")));
  auto settings = app->state<DownloadSettings>();
  webview::HttpsOptions options = settings ? settings->https : webview::HttpsOptions{};
  // The shared task keeps the call and its reply alive after this function returns. The arguments
  // and the app pointer were taken out before this move.
  auto task = std::make_shared<webview::Invoke>(std::move(call));
  // The transfer and the file operations block: they run on the blocking pool.
  app->spawnBlocking([task, app, options, url = std::move(url), path = std::move(path)] {
    auto error = files_download(options, app->fsScope(), app_data_dirs(*app), url, path);
    if (error) {
      task->reply.error(*error);
    } else {
      task->reply.ok();
    }
  });
}

}  // namespace tavrin::shell::files
