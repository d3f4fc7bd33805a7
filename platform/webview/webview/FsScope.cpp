/*
 * Decides whether a path falls within what the application and a command's grants permit. Paths
 * are first brought to a canonical form, without links, "." or "..", and then matched name by name
 * against glob patterns, whose folder variables were expanded to canonical folders when the
 * pattern was added. Deny patterns are tried before allow patterns and win over them. The lists
 * can change while the program runs: they sit behind one mutex, and changes made by path are
 * announced to listeners, kept under a second mutex, once the first is released.
 */
#include "webview/FsScope.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

namespace tavrin::webview {

namespace {

constexpr std::string_view kScopeNotAbsolute = "the path is not absolute: ";

// One unit of a pattern name. `c` matters for Literal alone, `set` and `negate` for Class alone.
struct GlobGlobToken {
  enum Kind { Literal, Any, Star, Class } kind = Literal;
  char c = 0;
  bool negate = false;
  std::string set;  // a class's members; "a-z" ranges kept as three bytes
};

std::vector<GlobGlobToken> globTokenize(std::string_view pattern) {
  std::vector<GlobGlobToken> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      // A run of stars inside a name means the same as one, so "a**b" becomes a, Star, b.
      if (tokens.empty() || tokens.back().kind != GlobGlobToken::Star) tokens.push_back(GlobGlobToken{GlobGlobToken::Star, 0, false, {}});
    } else if (c == '?') {
      tokens.push_back(GlobGlobToken{GlobGlobToken::Any, 0, false, {}});
    } else if (c == '[') {
      size_t j = i + 1;
      bool negate = j < pattern.size() && pattern[j] == '!';
      if (negate) ++j;
      size_t close = pattern.find(']', j + 1);  // a "]" right after "[" or "[!" is a member
      // A "[" that is never closed stands for itself, and the characters after it are read as
      // ordinary pattern text.
      if (j >= pattern.size() || close == std::string_view::npos) {
        tokens.push_back(GlobGlobToken{GlobGlobToken::Literal, c, false, {}});
        continue;
      }
      GlobGlobToken token{GlobGlobToken::Class, 0, false, {}};
      token.negate = negate;
      // For "[!a-c]x", j is 2 and the closing bracket is at 5, so the set is "a-c"; i then moves
      // to 5 and the loop goes on with "x".
      token.set = std::string(pattern.substr(j, close - j));
      tokens.push_back(std::move(token));
      i = close;
    } else {
      tokens.push_back(GlobGlobToken{GlobGlobToken::Literal, c, false, {}});
    }
  }
  return tokens;
}

bool globClassHas(const GlobGlobToken& token, char c) {
  bool found = false;
  const std::string& set = token.set;
  for (size_t i = 0; i < set.size() && !found; ++i) {
    // A "-" forms a range only with a character on both sides: "a-c" takes a, b and c, while "a-"
    // takes "a" and "-". The comparison is unsigned so that bytes above 127 keep their order.
    if (i + 2 < set.size() && set[i + 1] == '-') {
      found = static_cast<unsigned char>(set[i]) <= static_cast<unsigned char>(c) &&
              static_cast<unsigned char>(c) <= static_cast<unsigned char>(set[i + 2]);
      i += 2;
    } else {
      found = set[i] == c;
    }
  }
  // Negation flips the result: for "[!a-c]", "b" is found and gives false, "z" is not found and
  // gives true.
  return found != token.negate;
}

bool globTokenMatches(const GlobGlobToken& token, char c) {
  switch (token.kind) {
    case GlobGlobToken::Literal: return token.c == c;
    case GlobGlobToken::Any: return true;
    case GlobGlobToken::Class: return globClassHas(token, c);
    // A star has no single character to match; globNameMatches handles it before asking here.
    case GlobGlobToken::Star: return false;
  }
  return false;
}

bool globNameMatches(std::string_view pattern, std::string_view name, const GlobOptions& options) {
  auto tokens = globTokenize(pattern);
  if (options.requireLiteralLeadingDot && !name.empty() && name.front() == '.') {
    // With this option a name that starts with a dot needs a written dot in the pattern: "*" and
    // "?ssh" refuse ".ssh", ".*" takes it.
    if (tokens.empty() || tokens.front().kind != GlobGlobToken::Literal || tokens.front().c != '.') return false;
  }
  // One backtrack point per star is enough for "*", "?" and single-character classes.
  size_t p = 0, t = 0, starP = SIZE_MAX, starT = 0;
  // On a mismatch the last star takes one more character and matching resumes behind it. For "a*c"
  // on "abcc", the star first takes nothing, then "b", which lets "c" match too early with a "c"
  // left over, then "bc", and the last "c" completes the match.
  while (t < name.size()) {
    if (p < tokens.size() && tokens[p].kind != GlobGlobToken::Star && globTokenMatches(tokens[p], name[t])) {
      ++p;
      ++t;
    } else if (p < tokens.size() && tokens[p].kind == GlobGlobToken::Star) {
      starP = p++;
      starT = t;
    } else if (starP != SIZE_MAX) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == GlobGlobToken::Star) ++p;
  return p == tokens.size();
}

// Empty names are dropped, so "/a//b/" gives a and b, and "/" gives none. The results are views
// into `path`, which has to outlive them.
std::vector<std::string_view> globSplitNames(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// With a null buffer realpath allocates the result, which is freed here after copying. An empty
// string reports failure, for instance when a name on the way does not exist.
std::string globRealPathOf(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool globMatchesAny(const std::vector<std::string>& patterns, std::string_view path, const GlobOptions& options) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return pathGlobMatch(pattern, path, options); });
}

// The root already ends in "/", so it is handled apart to avoid "//name".
std::string globJoinName(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

bool pathGlobMatch(std::string_view pattern, std::string_view path, const GlobOptions& options) {
  // Relative or empty input matches nothing, so a pattern that keeps an unknown variable at its
  // start has no effect.
  if (pattern.empty() || pattern.front() != '/' || path.empty() || path.front() != '/') return false;
  auto patternNames = globSplitNames(pattern);
  auto pathNames = globSplitNames(path);
  const size_t rows = patternNames.size() + 1, cols = pathNames.size() + 1;
  // reach[i][j]: the first i pattern names match the first j path names.
  std::vector<char> reach(rows * cols, 0);
  // An empty pattern matches an empty path; this is the cell the others grow from, and it makes
  // "/" match "/".
  reach[0] = 1;
  for (size_t i = 1; i < rows; ++i) {
    std::string_view name = patternNames[i - 1];
    for (size_t j = 0; j < cols; ++j) {
      char& cell = reach[i * cols + j];
      if (name == "**") {
        // Zero names, or one more name that a wildcard may take.
        cell = reach[(i - 1) * cols + j];
        if (!cell && j > 0) {
          std::string_view taken = pathNames[j - 1];
          bool hidden = options.requireLiteralLeadingDot && !taken.empty() && taken.front() == '.';
          cell = !hidden && reach[i * cols + j - 1];
        }
      } else if (j > 0) {
        // Any other pattern name uses up exactly one path name, so "*" does not cross a "/".
        cell = reach[(i - 1) * cols + j - 1] && globNameMatches(name, pathNames[j - 1], options);
      }
    }
  }
  return reach[rows * cols - 1] != 0;
}

// Wraps each special character in a class of its own, which the tokenizer reads back as that
// character: "a*[1]" becomes "a[*][[]1[]]".
std::string escapeGlob(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out.push_back('[');
      out.push_back(c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Works on the text alone without asking the disk: "/a/./b/../c" gives "/a/c", and ".." at the
// root stays at the root. An empty result reports a path that is not absolute.
std::string normalizePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string_view> kept;
  for (auto name : globSplitNames(path)) {
    if (name == ".") continue;
    if (name == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(name);
  }
  std::string out;
  for (auto name : kept) {
    out.push_back('/');
    out.append(name);
  }
  return out.empty() ? "/" : out;
}

std::string canonicalForScope(std::string_view path, bool followLastLink) {
  std::string normal = normalizePath(path);
  if (normal.empty()) return {};
  if (followLastLink) {
    if (auto real = globRealPathOf(normal); !real.empty()) return real;
  }
  if (normal == "/") return normal;
  // The deepest folder that exists is resolved; the names below it cannot be links yet.
  auto names = globSplitNames(normal);
  // Counts the leading names that are tried as a folder. The last name is left out, so a link
  // there is kept as it is. If "/a" links to "/x" and "/a/b" is missing, "/a/b/c" fails at 2,
  // resolves to "/x" at 1 and becomes "/x/b/c".
  size_t existing = names.size() - 1;
  for (;;) {
    std::string folder = "/";
    for (size_t i = 0; i < existing; ++i) folder = globJoinName(folder, names[i]);
    std::string real = globRealPathOf(folder);
    if (!real.empty()) {
      for (size_t i = existing; i < names.size(); ++i) real = globJoinName(real, names[i]);
      return real;
    }
    // Not even the root could be resolved; this also ends the loop before the count would wrap
    // below zero.
    if (existing == 0) return normal;
    --existing;
  }
}

FsScope::FsScope(BaseFolders folders, GlobOptions options) : folders_([&] {
  // Patterns are matched against canonical paths, so the folders they name are canonical too.
  for (auto* folder : {&folders.appData, &folders.appLocalData, &folders.appConfig, &folders.appCache, &folders.home}) {
    if (!folder->empty()) *folder = canonicalForScope(*folder);
  }
  return folders;
}()), options_(options) {}

std::string FsScope::expand(std::string_view pattern) const {
  constexpr std::array<std::pair<std::string_view, std::string BaseFolders::*>, 5> variables = {{
      {"$APPLOCALDATA", &BaseFolders::appLocalData},
      {"$APPCONFIG", &BaseFolders::appConfig},
      {"$APPCACHE", &BaseFolders::appCache},
      {"$APPDATA", &BaseFolders::appData},
      {"$HOME", &BaseFolders::home},
  }};
  for (const auto& [name, folder] : variables) {
    if (pattern.substr(0, name.size()) != name) continue;
    std::string_view rest = pattern.substr(name.size());
    // The variable must be a whole first name: "$HOMEwork/f" is not "$HOME" and stays as written.
    if (!rest.empty() && rest.front() != '/') continue;
    return escapeGlob(folders_.*folder) + std::string(rest);
  }
  return std::string(pattern);
}

void FsScope::allowPattern(std::string_view pattern) {
  std::lock_guard lock(patterns_->mutex);
  patterns_->allowed.push_back(expand(pattern));
}

void FsScope::forbidPattern(std::string_view pattern) {
  std::lock_guard lock(patterns_->mutex);
  patterns_->forbidden.push_back(expand(pattern));
}

std::optional<std::string> FsScope::change(std::string_view path, ScopeChange kind, ScopeTarget target) {
  std::string canonical = canonicalForScope(path);
  if (canonical.empty()) return std::string(kScopeNotAbsolute) + std::string(path);
  std::string escaped = escapeGlob(canonical);
  std::string base = canonical == "/" ? "" : escaped;
  std::vector<std::string> patterns = {escaped};
  if (target == ScopeTarget::Directory) patterns.push_back(base + "/*");
  if (target == ScopeTarget::RecursiveDirectory) patterns.push_back(base + "/**");
  {
    std::lock_guard lock(patterns_->mutex);
    auto& list = kind == ScopeChange::PathAllowed ? patterns_->allowed : patterns_->forbidden;
    for (auto& pattern : patterns) {
      // Repeating a change does not make the list grow, though listeners are still told.
      if (std::find(list.begin(), list.end(), pattern) == list.end()) list.push_back(std::move(pattern));
    }
  }
  // Called with the pattern lock released, so that a listener may query or change the scope
  // without deadlock.
  notify({kind, target, canonical});
  return std::nullopt;
}

std::optional<std::string> FsScope::allowFile(std::string_view path) {
  return change(path, ScopeChange::PathAllowed, ScopeTarget::File);
}

std::optional<std::string> FsScope::allowDirectory(std::string_view path, bool recursive) {
  return change(path, ScopeChange::PathAllowed, recursive ? ScopeTarget::RecursiveDirectory : ScopeTarget::Directory);
}

std::optional<std::string> FsScope::forbidFile(std::string_view path) {
  return change(path, ScopeChange::PathForbidden, ScopeTarget::File);
}

std::optional<std::string> FsScope::forbidDirectory(std::string_view path, bool recursive) {
  return change(path, ScopeChange::PathForbidden, recursive ? ScopeTarget::RecursiveDirectory : ScopeTarget::Directory);
}

std::vector<std::string> FsScope::allowedPatterns() const {
  std::lock_guard lock(patterns_->mutex);
  return patterns_->allowed;
}

std::vector<std::string> FsScope::forbiddenPatterns() const {
  std::lock_guard lock(patterns_->mutex);
  return patterns_->forbidden;
}

bool FsScope::isAllowed(std::string_view path) const {
  std::string canonical = canonicalForScope(path);
  return !canonical.empty() && isAllowedCanonical(canonical);
}

bool FsScope::isAllowedCanonical(std::string_view canonical, const ScopeCheck* extra) const {
  auto matchesAny = [&](const std::vector<std::string>& patterns) { return globMatchesAny(patterns, canonical, options_); };
  // The command's own denials need no lock, because the caller holds them.
  if (extra != nullptr && matchesAny(extra->deny)) return false;
  std::lock_guard lock(patterns_->mutex);
  if (matchesAny(patterns_->forbidden)) return false;
  // Reached only when no deny pattern matched. Both looks at the shared lists happen under one
  // lock, so they see the same state.
  return matchesAny(patterns_->allowed) || (extra != nullptr && matchesAny(extra->allow));
}

// Looks at deny patterns alone. A path that matches no pattern is neither allowed nor forbidden,
// so this is not the opposite of isAllowedCanonical.
bool FsScope::isForbiddenCanonical(std::string_view canonical, const ScopeCheck* extra) const {
  auto matchesAny = [&](const std::vector<std::string>& patterns) { return globMatchesAny(patterns, canonical, options_); };
  if (extra != nullptr && matchesAny(extra->deny)) return true;
  std::lock_guard lock(patterns_->mutex);
  return matchesAny(patterns_->forbidden);
}

uint64_t FsScope::listen(ScopeListener listener) {
  std::lock_guard lock(listenersMutex_);
  uint64_t id = nextListener_++;
  // Held by shared pointer so that notify can keep a listener alive while it runs, even if it is
  // removed meanwhile.
  listeners_.emplace_back(id, std::make_shared<ScopeListener>(std::move(listener)));
  return id;
}

void FsScope::unlisten(uint64_t id) {
  std::lock_guard lock(listenersMutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void FsScope::notify(const ScopeEvent& event) {
  // Listeners run from a copy with the lock released, so they may call listen or unlisten
  // themselves. One removed during the round can still be called for this event.
  std::vector<std::shared_ptr<ScopeListener>> current;
  {
    std::lock_guard lock(listenersMutex_);
    for (const auto& [id, listener] : listeners_) current.push_back(listener);
  }
  for (const auto& listener : current) (*listener)(event);
}

}  // namespace tavrin::webview
