/*
 * Decides which file on disk an asset request may read. Scope patterns have their leading folder
 * variable expanded by expandScopeVariables, and the FileScope constructor cuts them down to plain
 * folders. For each request, resolve decodes and checks the path text, matches its parent against
 * those folders, and only then resolves links and looks at the file itself. The order matters:
 * each step relies on what the earlier ones have ruled out. After construction the scope does not
 * change.
 */
#include "webview/FileScope.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "url/Percent.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kBadPattern = "a file scope pattern must end with \"/*\"";
constexpr std::string_view kPathBadEscape = "the file path holds a malformed percent escape";
constexpr std::string_view kPathBadCharacter = "the file path holds a control character";
constexpr std::string_view kPathNotAbsolute = "the file path must be absolute";
constexpr std::string_view kPathDotSegment = "the file path holds a dot or empty segment";
constexpr std::string_view kMissing = "the file does not exist";
constexpr std::string_view kOutside = "the file is outside the allowed folders";
constexpr std::string_view kNotFile = "the path is not a regular file";
constexpr unsigned kMissingStatus = 404;

// Pairs a variable with the member of BaseFolders that holds its value, so that one constant table
// serves whatever folders are passed in.
struct Variable {
  std::string_view name;
  std::string BaseFolders::*folder;
};

// Longest names first, so that "$APPLOCALDATA" is not read as "$APP..." of a shorter one.
constexpr std::array kVariables = {
    Variable{"$APPLOCALDATA", &BaseFolders::appLocalData},
    Variable{"$APPCONFIG", &BaseFolders::appConfig},
    Variable{"$APPCACHE", &BaseFolders::appCache},
    Variable{"$APPDATA", &BaseFolders::appData},
    Variable{"$HOME", &BaseFolders::home},
};

// Follows every link, and gives an empty string when the path cannot be resolved, for instance
// because it does not exist. Callers compare the result with non-empty paths, so a failed lookup
// never matches.
std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

std::string expandScopeVariables(std::string_view pattern, const BaseFolders& folders) {
  for (const auto& variable : kVariables) {
    if (pattern.substr(0, variable.name.size()) == variable.name) {
      std::string_view rest = pattern.substr(variable.name.size());
      if (rest.empty() || rest.front() == '/') return folders.*(variable.folder) + std::string(rest);
    }
  }
  return std::string(pattern);
}

FileScope::FileScope(std::vector<std::string> patterns) {
  for (auto& pattern : patterns) {
    if (pattern.size() < 3 || pattern.substr(pattern.size() - 2) != "/*") {
      throw std::invalid_argument(std::string(kBadPattern));
    }
    folders_.push_back(pattern.substr(0, pattern.size() - 2));
  }
}

std::variant<std::string, AssetRefusal> FileScope::resolve(std::string_view requestPath) const {
  std::string path;
  for (size_t i = 0; i < requestPath.size(); ++i) {
    char c = requestPath[i];
    if (c == '%') {
      // Decoding comes before the path is split, so "%2F" counts as a separator and "%2E%2E" as a
      // ".." segment in the checks below. The loop's own step and the 2 added here pass the three
      // characters of an escape.
      const int escaped = ::tavrin::url::percentEscapeValue(requestPath, i);
      if (escaped < 0) return AssetRefusal{std::string(kPathBadEscape)};
      c = static_cast<char>(escaped);
      i += 2;
    }
    // Checked on the decoded character, so "%00" is caught too; a zero byte would cut the path
    // short in the C calls below.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return AssetRefusal{std::string(kPathBadCharacter)};
    path.push_back(c);
  }
  if (path.empty() || path.front() != '/') return AssetRefusal{std::string(kPathNotAbsolute)};
  // The bound includes path.size() so that a trailing slash shows up as an empty last segment:
  // "/data/" and "/" are both refused.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return AssetRefusal{std::string(kPathDotSegment)};
    start = end + 1;
  }

  // The scope is decided on the request's own path before the disk is asked anything, so a path
  // outside the folders is refused the same way whether or not it exists.
  std::string_view parent = std::string_view(path).substr(0, std::max<size_t>(path.rfind('/'), 1));
  // The parent must equal a folder exactly: for "/data", "/data/a.png" matches and
  // "/data/sub/a.png" does not. A folder's resolved path is accepted as well, so a folder reached
  // through a link can be requested by either name.
  const std::string* folder = nullptr;
  for (const auto& candidate : folders_) {
    if (candidate == parent || realPath(candidate) == parent) {
      folder = &candidate;
      break;
    }
  }
  if (folder == nullptr) return AssetRefusal{std::string(kOutside)};

  std::string real = realPath(path);
  if (real.empty()) return AssetRefusal{std::string(kMissing), kMissingStatus};
  // A link inside the folder must still land directly inside it.
  size_t slash = real.rfind('/');
  // For a file directly under the root, the text before the slash is empty and stands for "/".
  std::string realParent = slash == 0 ? std::string("/") : real.substr(0, slash);
  if (realParent != realPath(*folder)) return AssetRefusal{std::string(kOutside)};
  struct stat info {};
  // Folders, devices and pipes end here, so only regular files are handed out.
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return AssetRefusal{std::string(kNotFile)};
  // The resolved path is returned, not the requested one, as it is the path these checks were made
  // on.
  return real;
}

}  // namespace tavrin::webview
