// The file-system plugin's operations on disk. A path is resolved as the kernel would reach it, one name
// at a time from "/" with O_NOFOLLOW (openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS when the
// kernel has it), links followed by hand: every place a link lands is judged against the scope, then the
// object itself, and the operation acts on that object through the descriptor of the folder that holds it.
// Every operation throws InvokeError with the refusal ("forbidden path: " and the path as given) or the
// system's error.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/FsScope.h"
#include "webview/Json.h"

namespace tavrin::webview {

// "forbidden path: " and the path.
std::string forbiddenPathMessage(std::string_view path);

// The scope with one command's grants: what that command may touch.
struct FsJudge {
  const FsScope& scope;
  ScopeCheck extra;

  bool allows(std::string_view real) const { return scope.isAllowedCanonical(real, &extra); }
  bool forbids(std::string_view real) const { return scope.isForbiddenCanonical(real, &extra); }
};

// A judge for a thread that may outlive the scope object (a watch runs until its page is gone, and the
// application may end first): the scope's lists as they are at each call, with the command's grants.
struct FsLiveJudge {
  std::shared_ptr<const ScopePatterns> patterns;
  ScopeCheck extra;
  GlobOptions options;

  bool allows(std::string_view real) const;
};

FsLiveJudge fsLiveJudgeOf(const FsJudge& judge);

// An owned descriptor.
class FsFd {
 public:
  FsFd() = default;
  explicit FsFd(int fd) : fd_(fd) {}
  FsFd(FsFd&& other) noexcept : fd_(other.release()) {}
  FsFd& operator=(FsFd&& other) noexcept;
  FsFd(const FsFd&) = delete;
  FsFd& operator=(const FsFd&) = delete;
  ~FsFd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// The object a path reaches: the folder that holds it (a descriptor) and its name there.
struct FsTarget {
  FsFd parent;
  std::string name;   // "." for the root
  std::string real;   // the path of the object with no link and no "." or ".." in it
  bool exists = false;
  struct stat info {};  // of the object itself (not followed) when it exists
};

// Resolves `path`; a final link is followed when `followLast`. With `createFolders`, missing folders on
// the way are made (each judged first) with that mode. Refuses what the judge does not allow.
FsTarget fsResolve(const FsJudge& judge, std::string_view path, bool followLast, const mode_t* createFolders = nullptr);

// The commands. `options` are the page's option objects (missing keys take their defaults).
bool fsExists(const FsJudge& judge, std::string_view path);
struct stat fsStat(const FsJudge& judge, std::string_view path);
Json fsReadDir(const FsJudge& judge, std::string_view path);
std::string fsReadFile(const FsJudge& judge, std::string_view path);
void fsWriteFile(const FsJudge& judge, std::string_view path, const uint8_t* data, size_t size, const Json& options);
void fsMkdir(const FsJudge& judge, std::string_view path, const Json& options);
void fsRemove(const FsJudge& judge, std::string_view path, const Json& options);
void fsRename(const FsJudge& judge, std::string_view from, std::string_view to);
// An open descriptor, for the plugin's resource table.
int fsOpen(const FsJudge& judge, std::string_view path, const Json& options);
// Refuses a descriptor opened earlier when its file is now out of what the judge allows (a folder of it was
// forbidden since, or the file was moved) or has become another name of a denied file.
void fsCheckOpenFile(const FsJudge& judge, int fd, std::string_view path);
// The real path to watch.
std::string fsWatchPath(const FsJudge& judge, std::string_view path);

// Writes all of `data` to the descriptor; the error text naming `path`.
std::optional<std::string> fsWriteAll(int fd, const uint8_t* data, size_t size, std::string_view path);

}  // namespace tavrin::webview
