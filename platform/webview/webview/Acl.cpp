#include "webview/Acl.h"

#include <stdexcept>

namespace tavrin::webview {

namespace {

constexpr std::string_view kCommandPrefix = "Command ";
constexpr std::string_view kNotAllowedSuffix = " not allowed by ACL";
constexpr std::string_view kNotFoundSuffix = " not found";
constexpr std::string_view kEmptyPattern = "a window pattern must not be empty";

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
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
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
  if (!tables_.knownCommands.contains(commandKey) && !tables_.allowed.contains(commandKey) &&
      !tables_.denied.contains(commandKey)) {
    return notFoundMessage(commandKey);
  }
  if (auto denied = tables_.denied.find(commandKey);
      denied != tables_.denied.end() && anyGrantMatches(denied->second, caller)) {
    return notAllowedMessage(commandKey);
  }
  auto allowed = tables_.allowed.find(commandKey);
  if (allowed == tables_.allowed.end() || !anyGrantMatches(allowed->second, caller)) {
    return notAllowedMessage(commandKey);
  }
  return std::nullopt;
}

}  // namespace tavrin::webview
