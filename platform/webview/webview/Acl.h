// The access-control authority: every command is checked against the resolved permission tables
// before any handler sees it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webview/Json.h"

namespace tavrin::webview {

// Where the calling page comes from: served by the application itself, or any other origin.
enum class ExecutionContext { Local, Remote };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // glob patterns on the calling window's label
  std::vector<std::string> webviews;  // glob patterns on the calling web view's label; empty: any
  std::optional<std::string> scopeId;
};

struct ScopeLists {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// The command keys that one permission allows and denies.
struct PermissionCommands {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The outcome of resolving the capabilities against the manifests; ordered maps keep iteration stable.
struct ResolvedAcl {
  bool hasAppManifest = true;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::string, ScopeLists, std::less<>> commandScopes;
  std::map<std::string, ScopeLists, std::less<>> globalScopes;
  // Every command key that some manifest names: a key outside it is answered as not found.
  std::set<std::string, std::less<>> knownCommands;
  // Every single permission of the manifests as "<manifest>:<identifier>", for capabilities added at run time.
  std::map<std::string, PermissionCommands, std::less<>> permissions;
};

// One permission of a capability added at run time, with the scope entries it carries.
struct RuntimePermission {
  std::string identifier;  // "<manifest>:<identifier>"
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct RuntimeCapability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;  // glob patterns on window labels
  bool local = true;                 // only pages served by the application itself
  std::vector<RuntimePermission> permissions;
};

// Who is calling: the window and web view labels, and whether the page is the application's own.
struct Caller {
  std::string_view window;
  std::string_view webview;
  ExecutionContext context = ExecutionContext::Remote;
};

// Glob match for labels: '*' any run, '?' one character, everything else literal.
bool globMatch(std::string_view pattern, std::string_view text);

// Throws std::invalid_argument when a pattern is malformed (an empty pattern).
void validateGlob(std::string_view pattern);

std::string notAllowedMessage(std::string_view commandKey);
std::string notFoundMessage(std::string_view commandKey);

class Authority {
 public:
  explicit Authority(ResolvedAcl tables);

  // Nothing when the call may run; otherwise the framework's refusal text ("not found" for a key
  // that no manifest names, "not allowed by ACL" otherwise). Any thread.
  std::optional<std::string> check(std::string_view commandKey, const Caller& caller) const;

  // The tables the authority was built from; capabilities added later are not in them.
  const ResolvedAcl& tables() const { return tables_; }

  // Adds a capability whose grants take effect for the next check; the error text (an identifier
  // already taken, an unknown permission, a bad window pattern) adds nothing. Any thread.
  std::optional<std::string> addCapability(const RuntimeCapability& capability);
  std::vector<std::string> runtimeCapabilities() const;

  // The scope entries that the grants of the command give a caller in this window. Any thread.
  ScopeLists commandScope(std::string_view commandKey, std::string_view window) const;

 private:
  struct RuntimeGrant {
    std::vector<std::string> windows;
    ExecutionContext context;
    std::optional<std::string> scopeId;
  };

  ResolvedAcl tables_;
  mutable std::shared_mutex runtimeMutex_;
  std::vector<std::string> runtimeIds_;                                         // guarded by runtimeMutex_
  std::map<std::string, std::vector<RuntimeGrant>, std::less<>> runtimeAllowed_;  // guarded by runtimeMutex_
  std::map<std::string, std::vector<RuntimeGrant>, std::less<>> runtimeDenied_;   // guarded by runtimeMutex_
  std::map<std::string, ScopeLists, std::less<>> runtimeScopes_;                  // guarded by runtimeMutex_
};

}  // namespace tavrin::webview
