/*
 * Narrows the data folder and its state file to the owner, then opens the store on that file. The
 * order matters: the file already exists with its final mode when the store gets to it. A failed
 * restriction is printed and the store is opened all the same. This runs as the set-up step of a
 * plugin registered after the store plugin.
 */
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "self_test/request.h"
#include "webview/Store.h"
#include "webview/WindowState.h"

namespace tavrin::shell::storage {

namespace {

constexpr std::string_view kNotRestricted = "the app data directory could not be restricted to its owner: ";
constexpr std::string_view kNotOpened = "state.json could not be opened: ";
constexpr std::string_view kNoDataFolder = "the application has no data folder";
constexpr std::chrono::milliseconds kAutoSave{100};
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kEmptyObject = "{}";

std::string failure(std::string_view what, const std::string& path, int error) {
  return std::string(what) + path + ": " + std::strerror(error);
}

// Every parent that is missing is made as well; an existing folder is fine.
bool makeFolders(const std::string& folder, int& error) {
  // The search starts at 1 to skip the root's slash. "/a/b" gives "/a", then "/a/b" once no slash
  // is left; the break then comes before npos + 1 could wrap to 0 and start over.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    std::string prefix = folder.substr(0, slash);
    if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
    if (slash == std::string::npos) break;
  }
  // mkdir also answers EEXIST for a plain file, so the final path is checked to be a folder.
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> restrict_to_owner(const std::string& folder) {
  if (folder.empty()) return std::string(kNoDataFolder);
  int error = 0;
  if (!makeFolders(folder, error)) return failure("could not create ", folder, error);
  // mkdir leaves the mode of an existing folder alone, so it is set here in either case.
  if (::chmod(folder.c_str(), kFolderMode) != 0) return failure("could not set the permissions of ", folder, errno);

  std::string file = folder + "/" + std::string(kStateFile);
  // O_EXCL tells a new file from an existing one in a single step, so stored content is never
  // overwritten by "{}".
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    ssize_t written = ::write(fd, kEmptyObject.data(), kEmptyObject.size());
    // Saved before close, which may change errno. A short write sets no errno, so it is reported
    // as EIO.
    int writeError = errno;
    int closed = ::close(fd);
    int closeError = errno;
    if (written != static_cast<ssize_t>(kEmptyObject.size())) {
      return failure("could not write ", file, written < 0 ? writeError : EIO);
    }
    if (closed != 0) return failure("could not write ", file, closeError);
    return std::nullopt;
  }
  if (errno != EEXIST) return failure("could not create ", file, errno);
  if (::chmod(file.c_str(), kFileMode) != 0) return failure("could not set the permissions of ", file, errno);
  return std::nullopt;
}

void open_store(webview::App& app) {
  if (auto error = restrict_to_owner(app.folders().data)) {
    std::fprintf(stderr, "%s%s\n", kNotRestricted.data(), error->c_str());
  }
  if (auto error = webview::openStore(app, std::string(kStateFile), kAutoSave)) {
    std::fprintf(stderr, "%s%s\n", kNotOpened.data(), error->c_str());
  }
}

webview::Plugin state_file() {
  webview::Plugin plugin;
  plugin.name = std::string(kStoragePlugin);
  plugin.setup = [](webview::App& app, const webview::Json&) { open_store(app); };
  return plugin;
}

webview::Builder register_as(webview::Builder builder, bool selfTest) {
  builder.plugin(webview::storePlugin());
  builder.plugin(state_file());
  if (!selfTest) builder.plugin(webview::windowStatePlugin());
  return builder;
}

webview::Builder register_(webview::Builder builder) {
  return register_as(std::move(builder), self_test::request().has_value());
}

}  // namespace tavrin::shell::storage
