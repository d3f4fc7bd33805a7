// A folder tree as it lies on disk, for telling what a run of commands changed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/TempDir.h"

namespace tavrin::files_test {

// Every entry below `top` (links not followed) by its path: "dir", "file:" and the bytes, "link:" and the target.
using Tree = std::map<std::string, std::string>;

inline Tree snapshot(const std::string& top) {
  Tree tree;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(top, error))) return tree;
  auto add = [&tree](const std::filesystem::path& path) {
    auto status = std::filesystem::symlink_status(path);
    if (std::filesystem::is_symlink(status)) {
      tree[path.string()] = "link:" + std::filesystem::read_symlink(path).string();
    } else if (std::filesystem::is_directory(status)) {
      tree[path.string()] = "dir";
    } else {
      tree[path.string()] = "file:" + TempDir::read(path.string());
    }
  };
  add(top);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(top))) return tree;
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator(); ++it) {
    add(it->path());
  }
  return tree;
}

// The entries of the tree at or below `folder`.
inline Tree below(const Tree& tree, const std::string& folder) {
  Tree out;
  for (const auto& [path, what] : tree) {
    if (path == folder || path.starts_with(folder + "/")) out.emplace(path, what);
  }
  return out;
}

// The entries of the tree not below `folder`.
inline Tree outside(const Tree& tree, const std::string& folder) {
  Tree out;
  for (const auto& [path, what] : tree) {
    if (path != folder && !path.starts_with(folder + "/")) out.emplace(path, what);
  }
  return out;
}

}  // namespace tavrin::files_test
