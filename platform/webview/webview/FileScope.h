// The asset protocol's file scope: which files on disk a page may read through the "asset" scheme.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webview/Assets.h"

namespace tavrin::webview {

// Folder variables of scope patterns, as the application's folders resolve them.
struct BaseFolders {
  std::string appData;
  std::string appLocalData;
  std::string appConfig;
  std::string appCache;
  std::string home;
};

// Replaces a leading "$APPDATA", "$APPLOCALDATA", "$APPCONFIG", "$APPCACHE" or "$HOME".
std::string expandScopeVariables(std::string_view pattern, const BaseFolders& folders);

class FileScope {
 public:
  // Patterns of the form "<folder>/*": the files directly inside that folder.
  explicit FileScope(std::vector<std::string> patterns);

  // Maps the (percent-encoded) path of an asset-scheme request to the real path of an allowed
  // regular file. Links are resolved first, so a link inside the folder that points out of it is refused.
  std::variant<std::string, AssetRefusal> resolve(std::string_view requestPath) const;

 private:
  std::vector<std::string> folders_;
};

}  // namespace tavrin::webview
