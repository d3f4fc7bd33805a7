// File access for the web UI: the file-access plugins, the hidden-entry grants of recursively allowed
// folders, the self-test files folder and its commands, and the application's own data folders.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webview/App.h"

namespace tavrin::shell::files {

// A refusal's text, apart from a successful text result.
struct Failure {
  std::string text;
};

// The recursive folder patterns that a hidden-entry capability already covers. Only grows.
struct HiddenEntryGrants {
  std::mutex mutex;
  bool poisoned = false;              // guarded by mutex: a holder failed while holding it
  std::set<std::string> patterns;     // guarded by mutex; byte order
};

// The canonical self-test files folder, when a self-test was requested and the folder is ready.
struct SelfTestFilesDir {
  std::optional<std::string> dir;
};

struct PluginStep {
  std::string_view label;
  webview::Builder (*step)(webview::Builder builder);
};

// The file-dialog, file-system and scope-persistence plugins, then "tavrin-files", in this order.
const std::array<PluginStep, 4>& plugins();

webview::Builder register_(webview::Builder builder);

// The setup hook of "tavrin-files": the hidden-entry mirror, then the self-test folder.
void files_scope(webview::App& app);

// Forbids the data and local data folders, and everything in them, to every file-system command.
void deny_data_folders(webview::FsScope& scope);

void mirror_hidden_entries(webview::App& app);
void report_hidden_entries(webview::App& app);

// The texts of `candidates` (sorted, unique) not recorded yet; records them.
std::vector<std::string> new_recursive_grants(std::set<std::string>& recorded, const std::vector<std::string>& candidates);
// The capability for a batch of new recursive patterns, numbered by the patterns recorded before it.
webview::RuntimeCapability hidden_entries_capability(size_t recordedBefore, const std::vector<std::string>& patterns);
// Adds one capability for the recursive patterns of the scope that no capability covers yet; the error text.
std::optional<std::string> grant_hidden_entries(HiddenEntryGrants& grants, const webview::FsScope& scope,
                                                webview::Authority& authority);

// "<parent of the report>/files", created, canonical and allowed recursively; nothing without a report.
std::variant<std::optional<std::string>, Failure> allow_self_test_dir(webview::FsScope& scope,
                                                                      const std::optional<std::string>& report);

// The data folder, then the local data folder, each canonical when it can be.
std::vector<std::string> app_data_dirs(const webview::App& app);

std::variant<std::string, Failure> self_test_files_dir(const SelfTestFilesDir& dir);
std::variant<std::string, Failure> self_test_local_folder(const SelfTestFilesDir& dir, std::string_view name);

// Commands.
void self_test_files_dir_command(webview::Invoke& call);
void self_test_local_folder_command(webview::Invoke& call);

}  // namespace tavrin::shell::files
