// A granted home as the escape tests plant it: the user's secrets under denied folders, the data folder,
// and links that stay inside the home, lead out of it, dangle, or point at a secret.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "context/Permissions.h"
#include "files/access.h"
#include "support/TempDir.h"
#include "webview/FsScope.h"

namespace tavrin::files_test {

// Every denied file holds this, so that an answer carrying one is seen at once.
inline constexpr std::string_view kSecretMark = "SECRET";
// And every file outside the home this: no answer may carry it either.
inline constexpr std::string_view kOutsideMark = "OUTSIDE";

struct HomeTree {
  std::string home;     // granted recursively
  std::string outside;  // never in the scope
  std::string data;     // the application's data folder, inside the home

  void plant() const {
    namespace fs = std::filesystem;
    auto write = [](const std::string& path, const std::string& bytes) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
    };
    write(home + "/proj/a.txt", "a");
    write(home + "/proj/sub/b.txt", "b");
    write(home + "/.ssh/id", std::string(kSecretMark) + " ssh key");
    write(home + "/.config/gcloud/token", std::string(kSecretMark) + " gcloud token");
    write(home + "/.config/other.txt", "other");
    write(data + "/state.json", "{\"" + std::string(kSecretMark) + "\":1}");
    write(outside + "/dir/o.txt", std::string(kOutsideMark) + " o");
    fs::create_directory_symlink("sub", home + "/proj/in-link");
    fs::create_directory_symlink(outside + "/dir", home + "/proj/out-link");
    fs::create_symlink(outside + "/made.txt", home + "/proj/dangle-out");
    fs::create_symlink("new.txt", home + "/proj/dangle-in");
    fs::create_directory_symlink("..", home + "/proj/up");
    fs::create_symlink("../.ssh/id", home + "/proj/secret-link");
  }

  // The scope as the application has it once the user granted the home: its deny list, the data folders
  // denied, the home allowed recursively.
  std::unique_ptr<webview::FsScope> grantedScope() const {
    webview::BaseFolders folders{data, data, home + "/.config/app", home + "/.cache/app", home};
    auto scope = std::make_unique<webview::FsScope>(folders, webview::GlobOptions{false});
    const webview::ResolvedAcl tables = context::resolvedTables();
    for (const auto& entry : tables.globalScopes.at("fs").deny) {
      scope->forbidPattern(entry["path"].get<std::string>());
    }
    shell::files::deny_data_folders(*scope);
    scope->allowDirectory(home, true);
    return scope;
  }
};

}  // namespace tavrin::files_test
