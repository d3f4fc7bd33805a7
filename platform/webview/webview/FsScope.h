// The file-system scope: the allowed and forbidden path patterns that bound every operation of the
// file-system plugin. Patterns are globs over absolute paths: "*" and "?" and "[...]" stay inside one
// name, a whole "**" name spans any number of names. A forbidden match always wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/FileScope.h"

namespace tavrin::webview {

struct GlobOptions {
  // When set, a wildcard never matches the leading dot of a name: ".ssh" needs a literal ".".
  bool requireLiteralLeadingDot = false;
};

// Whether the absolute path matches the pattern. Malformed classes ("[" without "]") match literally.
bool pathGlobMatch(std::string_view pattern, std::string_view path, const GlobOptions& options);

// The path with every glob character made literal ("[*]", "[?]", "[[]", "[]]").
std::string escapeGlob(std::string_view path);

// Absolute, with ".", ".." and repeated separators taken out lexically; empty when `path` is relative.
std::string normalizePath(std::string_view path);

// The real path when it exists; else the real parent joined with the last name; else the normalized path.
// Scope tests see paths in this form, so a link inside an allowed folder cannot lead out of it.
std::string canonicalForScope(std::string_view path, bool followLastLink = true);

enum class ScopeChange { PathAllowed, PathForbidden };
enum class ScopeTarget { File, Directory, RecursiveDirectory };

struct ScopeEvent {
  ScopeChange change;
  ScopeTarget target;
  std::string path;  // as it entered the scope (canonical when it existed)
};

using ScopeListener = std::function<void(const ScopeEvent& event)>;

// The scope's pattern lists, shared with what may outlive the scope object (a watch's thread), so that it
// judges by the lists as they are at each change it sees.
struct ScopePatterns {
  mutable std::mutex mutex;
  std::vector<std::string> allowed;    // guarded by mutex
  std::vector<std::string> forbidden;  // guarded by mutex
};

// Patterns that a command's run-time grants add to the scope's own lists.
struct ScopeCheck {
  std::vector<std::string> allow;  // patterns, variables already expanded
  std::vector<std::string> deny;
};

class FsScope {
 public:
  FsScope(BaseFolders folders, GlobOptions options);

  // Adds a pattern that may start with a folder variable ("$HOME/.ssh/**"); no event. Any thread.
  void allowPattern(std::string_view pattern);
  void forbidPattern(std::string_view pattern);

  // Allows one file, or a folder with its entries ("/*") or everything below it ("/**"), and then tells
  // the listeners. The path must be absolute; it is used in its canonical form when it exists.
  // The error text otherwise. Any thread.
  std::optional<std::string> allowFile(std::string_view path);
  std::optional<std::string> allowDirectory(std::string_view path, bool recursive);
  std::optional<std::string> forbidFile(std::string_view path);
  std::optional<std::string> forbidDirectory(std::string_view path, bool recursive);

  // The pattern texts, in the order they were added. Any thread.
  std::vector<std::string> allowedPatterns() const;
  std::vector<std::string> forbiddenPatterns() const;

  // Whether the path (taken in its canonical form) matches an allowed pattern and no forbidden one.
  bool isAllowed(std::string_view path) const;
  // As isAllowed, for a path already in canonical form, with the extra patterns of a command's grants.
  bool isAllowedCanonical(std::string_view canonical, const ScopeCheck* extra = nullptr) const;
  // Whether a forbidden pattern (the scope's or the grants') matches the canonical path.
  bool isForbiddenCanonical(std::string_view canonical, const ScopeCheck* extra = nullptr) const;

  // The pattern with a leading folder variable replaced by the (escaped) folder.
  std::string expand(std::string_view pattern) const;

  // Listeners run on the thread that changed the scope, after the change, with no lock of the scope held.
  uint64_t listen(ScopeListener listener);
  void unlisten(uint64_t id);

  const GlobOptions& options() const { return options_; }
  const BaseFolders& folders() const { return folders_; }
  std::shared_ptr<const ScopePatterns> patterns() const { return patterns_; }

 private:
  std::optional<std::string> change(std::string_view path, ScopeChange kind, ScopeTarget target);
  void notify(const ScopeEvent& event);

  const BaseFolders folders_;
  const GlobOptions options_;
  const std::shared_ptr<ScopePatterns> patterns_ = std::make_shared<ScopePatterns>();
  std::mutex listenersMutex_;           // never held while a listener runs
  uint64_t nextListener_ = 1;           // guarded by listenersMutex_
  std::vector<std::pair<uint64_t, std::shared_ptr<ScopeListener>>> listeners_;  // guarded by listenersMutex_
};


}  // namespace tavrin::webview
