/*
 * Decides whether a caller may run a command, from two sets of grants: the tables given at
 * construction, and the grants added at run time, which sit behind a shared mutex. A check asks
 * first whether the key is known, then lets a matching denial win, and otherwise needs one
 * matching allowance. Adding a capability validates its parts before it stores anything. The scope
 * lookup gathers the entries of the matching grants from both sets, the fixed ones first.
 */
#include "webview/Acl.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace tavrin::webview {

namespace {

constexpr std::string_view kCommandPrefix = "Command ";
constexpr std::string_view kNotAllowedSuffix = " not allowed by ACL";
constexpr std::string_view kNotFoundSuffix = " not found";
constexpr std::string_view kEmptyPattern = "a window pattern must not be empty";
constexpr std::string_view kCapabilityExists = "a capability with this identifier already exists: ";
constexpr std::string_view kUnknownPermission = "the capability names an unknown permission: ";
constexpr std::string_view kNoIdentifier = "a capability needs an identifier";

// The two pattern lists treat empty differently: a grant without window patterns matches nobody,
// while one without web view patterns matches every web view in its windows.
bool grantMatches(const CommandGrant& grant, const Caller& caller) {
  if (grant.context != caller.context) return false;
  bool windowOk = false;
  for (const auto& pattern : grant.windows) {
    if (globMatch(pattern, caller.window)) {
      windowOk = true;
      break;
    }
  }
  if (!windowOk) return false;
  if (grant.webviews.empty()) return true;
  for (const auto& pattern : grant.webviews) {
    if (globMatch(pattern, caller.webview)) return true;
  }
  return false;
}

bool anyGrantMatches(const std::vector<CommandGrant>& grants, const Caller& caller) {
  for (const auto& grant : grants) {
    if (grantMatches(grant, caller)) return true;
  }
  return false;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice, no recursion on hostile labels.
  size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; its place and the text position are kept so that it can
      // be widened later.
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes just past it.
      // For `a*c` on `abc` the star starts empty, `c` fails against `b`, then the star takes `b`
      // and `c` fits.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the match holds only if nothing but stars, which may stand for
  // nothing, was left.
  return p == pattern.size();
}

void validateGlob(std::string_view pattern) {
  if (pattern.empty()) throw std::invalid_argument(std::string(kEmptyPattern));
}

std::string notAllowedMessage(std::string_view commandKey) {
  return std::string(kCommandPrefix) + std::string(commandKey) + std::string(kNotAllowedSuffix);
}

std::string notFoundMessage(std::string_view commandKey) {
  return std::string(kCommandPrefix) + std::string(commandKey) + std::string(kNotFoundSuffix);
}

// An empty pattern throws out of the constructor, so bad tables fail when the authority is made
// and not at some later check.
Authority::Authority(ResolvedAcl tables) : tables_(std::move(tables)) {
  for (const auto* table : {&tables_.allowed, &tables_.denied}) {
    for (const auto& [key, grants] : *table) {
      for (const auto& grant : grants) {
        for (const auto& pattern : grant.windows) validateGlob(pattern);
        for (const auto& pattern : grant.webviews) validateGlob(pattern);
      }
    }
  }
}

std::optional<std::string> Authority::check(std::string_view commandKey, const Caller& caller) const {
  // Held for the whole check, so that a capability added meanwhile is seen either with all its
  // denials and allowances or not at all.
  std::shared_lock lock(runtimeMutex_);
  auto runtimeMatches = [&](const auto& table) {
    auto found = table.find(commandKey);
    if (found == table.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const RuntimeGrant& grant) {
      // The matcher is reused with no web view patterns, so a runtime grant covers every web view
      // in its windows.
      return grantMatches(CommandGrant{grant.context, grant.windows, {}, std::nullopt}, caller);
    });
  };
  // One mention in any table makes a key known, even a denial alone; such a key is then answered
  // as not allowed, not as missing.
  if (!tables_.knownCommands.contains(commandKey) && !tables_.allowed.contains(commandKey) &&
      !tables_.denied.contains(commandKey) && !runtimeAllowed_.contains(commandKey) &&
      !runtimeDenied_.contains(commandKey)) {
    return notFoundMessage(commandKey);
  }
  // Denials come first, so a single match here beats any number of allowances, whichever of the
  // two sets each came from.
  if (auto denied = tables_.denied.find(commandKey);
      (denied != tables_.denied.end() && anyGrantMatches(denied->second, caller)) || runtimeMatches(runtimeDenied_)) {
    return notAllowedMessage(commandKey);
  }
  auto allowed = tables_.allowed.find(commandKey);
  if ((allowed == tables_.allowed.end() || !anyGrantMatches(allowed->second, caller)) &&
      !runtimeMatches(runtimeAllowed_)) {
    return notAllowedMessage(commandKey);
  }
  return std::nullopt;
}

std::optional<std::string> Authority::addCapability(const RuntimeCapability& capability) {
  if (capability.identifier.empty()) return std::string(kNoIdentifier);
  try {
    for (const auto& pattern : capability.windows) validateGlob(pattern);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  for (const auto& permission : capability.permissions) {
    // Every permission is looked up before anything is stored, so one unknown name leaves no
    // partial grants behind, and the `find` further down cannot miss.
    if (!tables_.permissions.contains(permission.identifier)) return std::string(kUnknownPermission) + permission.identifier;
  }
  // Exclusive from the duplicate test to the last insertion: two threads adding the same
  // identifier cannot both pass, and no check sees half of the grants.
  std::unique_lock lock(runtimeMutex_);
  if (std::find(runtimeIds_.begin(), runtimeIds_.end(), capability.identifier) != runtimeIds_.end()) {
    return std::string(kCapabilityExists) + capability.identifier;
  }
  runtimeIds_.push_back(capability.identifier);
  const auto context = capability.local ? ExecutionContext::Local : ExecutionContext::Remote;
  for (const auto& permission : capability.permissions) {
    const auto& commands = tables_.permissions.find(permission.identifier)->second;
    std::optional<std::string> scopeId;
    if (!permission.allow.empty() || !permission.deny.empty()) {
      // The key joins both identifiers, since each permission of a capability may carry its own
      // entries: `main` and `fs:read` give `main|fs:read`. Without entries the id stays unset, and
      // commandScope skips the grant.
      scopeId = capability.identifier + "|" + permission.identifier;
      runtimeScopes_[*scopeId] = ScopeLists{permission.allow, permission.deny};
    }
    for (const auto& key : commands.allow) runtimeAllowed_[key].push_back({capability.windows, context, scopeId});
    for (const auto& key : commands.deny) runtimeDenied_[key].push_back({capability.windows, context, scopeId});
  }
  return std::nullopt;
}

std::vector<std::string> Authority::runtimeCapabilities() const {
  std::shared_lock lock(runtimeMutex_);
  // Returns a copy made under the lock; a reference would be read after the lock is gone.
  return runtimeIds_;
}

ScopeLists Authority::commandScope(std::string_view commandKey, std::string_view window) const {
  ScopeLists lists;
  auto add = [&](const ScopeLists& from) {
    lists.allow.insert(lists.allow.end(), from.allow.begin(), from.allow.end());
    lists.deny.insert(lists.deny.end(), from.deny.begin(), from.deny.end());
  };
  auto windowMatches = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return globMatch(p, window); });
  };
  // Denying grants are searched as well as allowing ones, since either kind can name a scope. Two
  // matching grants with the same scope id add its entries twice.
  for (const auto* table : {&tables_.allowed, &tables_.denied}) {
    auto found = table->find(commandKey);
    if (found == table->end()) continue;
    for (const auto& grant : found->second) {
      if (!grant.scopeId || !windowMatches(grant.windows)) continue;
      if (auto scope = tables_.commandScopes.find(*grant.scopeId); scope != tables_.commandScopes.end()) add(scope->second);
    }
  }
  std::shared_lock lock(runtimeMutex_);
  for (const auto* table : {&runtimeAllowed_, &runtimeDenied_}) {
    auto found = table->find(commandKey);
    if (found == table->end()) continue;
    for (const auto& grant : found->second) {
      if (!grant.scopeId || !windowMatches(grant.windows)) continue;
      if (auto scope = runtimeScopes_.find(*grant.scopeId); scope != runtimeScopes_.end()) add(scope->second);
    }
  }
  return lists;
}

}  // namespace tavrin::webview
