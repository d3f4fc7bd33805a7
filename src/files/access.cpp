/*
 * Sets up file access for the page and keeps its scope in step with what has been granted. The
 * last plugin step runs files_scope, which first forbids the data folders, then starts mirroring
 * recursive grants into runtime capabilities, and finally prepares the self-test folder. Two
 * objects managed by the application carry the state onwards: HiddenEntryGrants remembers the
 * patterns already mirrored, and SelfTestFilesDir holds the folder that the two self-test commands
 * answer from.
 */
#include "files/access.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "files.h"
#include "self_test/request.h"
#include "webview/Dialog.h"
#include "webview/FsPlugin.h"
#include "webview/PersistedScope.h"

namespace tavrin::shell::files {

namespace {

namespace fs = std::filesystem;
using webview::Json;

constexpr std::string_view kOwnPlugin = "tavrin-files";
constexpr std::string_view kCapabilityPrefix = "files-hidden-entries-";
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kRecursiveSuffix = "/**";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kNotRequested = "the self-test was not requested";
constexpr std::string_view kNotPlainName = " is not a plain folder name";
constexpr std::string_view kSelfTestDirFailed = "the self-test files directory could not be prepared: ";
constexpr std::string_view kHiddenEntriesFailed = "the hidden entries of a granted folder could not be allowed: ";
constexpr std::array<std::string_view, 4> kHiddenEntryPermissions = {"fs:allow-exists", "fs:allow-read-dir",
                                                                    "fs:allow-read-file", "fs:allow-stat"};
// Used twice, as forbidden patterns of the scope and as the deny list of every capability made for
// hidden entries, so a change here reaches both.
constexpr std::array<std::string_view, 4> kDataFolderDenials = {"$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                                               "$APPLOCALDATA/**"};

struct TestFile {
  std::string_view name;
  std::string_view content;
};
// One file lies in a folder whose name starts with a dot and the other has such a name itself, so
// both forms of hidden entry are present.
constexpr std::array<TestFile, 2> kTestFolderFiles = {{{".hidden/c.txt", "c"}, {".gitignore", "ignored/"}}};

webview::Builder addDialog(webview::Builder builder) { return std::move(builder.plugin(webview::dialogPlugin())); }
webview::Builder addFs(webview::Builder builder) { return std::move(builder.plugin(webview::fsPlugin())); }
webview::Builder addPersistedScope(webview::Builder builder) {
  return std::move(builder.plugin(webview::persistedScopePlugin()));
}
webview::Builder addOwn(webview::Builder builder) {
  return std::move(builder.plugin({std::string(kOwnPlugin), [](webview::App& app, const Json&) { files_scope(app); },
                                   nullptr}));
}

std::string errorText(const std::error_code& error) { return error.message(); }

}  // namespace

// `tavrin-files` comes last so that files_scope runs after the set-ups of the file system and
// persisted scope plugins, whose scope it works on.
const std::array<PluginStep, 4>& plugins() {
  static const std::array<PluginStep, 4> steps = {{
      {"file dialogs", addDialog},
      {"file system", addFs},
      {"persisted scope", addPersistedScope},
      {"tavrin-files", addOwn},
  }};
  return steps;
}

webview::Builder register_(webview::Builder builder) {
  for (const auto& plugin : plugins()) builder = plugin.step(std::move(builder));
  return builder;
}

// A self-test folder that cannot be prepared is only reported on stderr, and the start goes on.
// The managed object is added in that case too, with an empty `dir`, which makes the self-test
// commands refuse.
void files_scope(webview::App& app) {
  deny_data_folders(app.fsScope());
  mirror_hidden_entries(app);
  std::optional<std::string> report;
  if (const auto& request = self_test::request()) report = request->report;
  SelfTestFilesDir managed;
  auto prepared = allow_self_test_dir(app.fsScope(), report);
  if (auto* failure = std::get_if<Failure>(&prepared)) {
    std::fprintf(stderr, "%s%s\n", kSelfTestDirFailed.data(), failure->text.c_str());
  } else {
    managed.dir = std::get<std::optional<std::string>>(prepared);
  }
  app.manage(std::make_shared<SelfTestFilesDir>(std::move(managed)));
}

void deny_data_folders(webview::FsScope& scope) {
  // They hold the saved scope and the web view's own data: a page that could write or move them could
  // grant itself more at the next start.
  for (auto path : kDataFolderDenials) scope.forbidPattern(path);
}

void mirror_hidden_entries(webview::App& app) {
  app.manage(std::make_shared<HiddenEntryGrants>());
  webview::App* handle = &app;
  // The listener keeps a bare pointer to the application, which therefore has to outlive the
  // scope's events.
  app.fsScope().listen([handle](const webview::ScopeEvent& event) {
    if (event.change == webview::ScopeChange::PathAllowed) report_hidden_entries(*handle);
  });
  // Listening first: nothing allowed between the two is missed.
  report_hidden_entries(app);
}

void report_hidden_entries(webview::App& app) {
  auto grants = app.state<HiddenEntryGrants>();
  // Without the managed record there is no way to tell new patterns from old ones, so nothing is
  // granted.
  if (!grants) return;
  if (auto error = grant_hidden_entries(*grants, app.fsScope(), app.authority())) {
    std::fprintf(stderr, "%s%s\n", kHiddenEntriesFailed.data(), error->c_str());
  }
}

std::vector<std::string> new_recursive_grants(std::set<std::string>& recorded, const std::vector<std::string>& candidates) {
  std::vector<std::string> added;
  for (const auto& text : candidates) {
    if (recorded.insert(text).second) added.push_back(text);
  }
  return added;
}

webview::RuntimeCapability hidden_entries_capability(size_t recordedBefore, const std::vector<std::string>& patterns) {
  webview::RuntimeCapability capability;
  // The number is the count of patterns recorded before this batch. Each batch adds at least one,
  // so identifiers do not repeat: a first batch of two patterns ends in 0 and the next one in 2.
  capability.identifier = std::string(kCapabilityPrefix) + std::to_string(recordedBefore);
  capability.windows = {std::string(kMainWindow)};
  capability.local = true;
  std::vector<Json> allow, deny;
  for (const auto& pattern : patterns) allow.push_back(Json{{"path", pattern}});
  for (auto path : kDataFolderDenials) deny.push_back(Json{{"path", std::string(path)}});
  for (auto permission : kHiddenEntryPermissions) capability.permissions.push_back({std::string(permission), allow, deny});
  return capability;
}

// An empty result means success or nothing new to grant, and a text is the failure. The lock is
// held through addCapability, so the count used in the identifier still fits the recorded set, and
// nothing called from there may come back into this function.
std::optional<std::string> grant_hidden_entries(HiddenEntryGrants& grants, const webview::FsScope& scope,
                                                webview::Authority& authority) {
  std::lock_guard lock(grants.mutex);
  if (grants.poisoned) return std::string(kPoisoned);
  try {
    size_t before = grants.patterns.size();
    std::vector<std::string> recursive;
    for (auto& text : scope.allowedPatterns()) {
      if (text.size() >= kRecursiveSuffix.size() && text.ends_with(kRecursiveSuffix)) recursive.push_back(std::move(text));
    }
    // std::unique drops only neighbouring duplicates, so the list has to be sorted first.
    std::sort(recursive.begin(), recursive.end());
    recursive.erase(std::unique(recursive.begin(), recursive.end()), recursive.end());
    // Recorded before the capability is added: a batch that fails is not tried again.
    auto added = new_recursive_grants(grants.patterns, recursive);
    if (added.empty()) return std::nullopt;
    return authority.addCapability(hidden_entries_capability(before, added));
  } catch (...) {
    // An exception may leave patterns recorded whose capability was never added. Later calls then
    // answer with the poisoned text instead of building on that state.
    grants.poisoned = true;
    throw;
  }
}

// Has three outcomes: an empty optional when there is no report path, the folder's path, or a
// Failure. A report at "/tmp/run/report.json" gives the folder "/tmp/run/files".
std::variant<std::optional<std::string>, Failure> allow_self_test_dir(webview::FsScope& scope,
                                                                      const std::optional<std::string>& report) {
  if (!report) return std::optional<std::string>();
  fs::path dir = fs::path(*report).parent_path() / "files";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return Failure{errorText(error)};
  // fs::canonical needs an existing path, so the folder is created first.
  fs::path canonical = fs::canonical(dir, error);
  if (error) return Failure{errorText(error)};
  if (auto refused = scope.allowDirectory(canonical.string(), true)) return Failure{*refused};
  return std::optional<std::string>(canonical.string());
}

std::vector<std::string> app_data_dirs(const webview::App& app) {
  std::vector<std::string> dirs;
  for (const auto* folder : {&app.folders().data, &app.folders().localData}) {
    if (folder->empty()) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(*folder, error);
    // A folder that cannot be resolved, for instance because it does not exist yet, is listed as
    // configured instead of being left out.
    dirs.push_back(error ? *folder : canonical.string());
  }
  return dirs;
}

std::variant<std::string, Failure> self_test_files_dir(const SelfTestFilesDir& dir) {
  if (!dir.dir) return Failure{std::string(kNotRequested)};
  return *dir.dir;
}

std::variant<std::string, Failure> self_test_local_folder(const SelfTestFilesDir& dir, std::string_view name) {
  if (!dir.dir) return Failure{std::string(kNotRequested)};
  fs::path given{std::string(name)};
  std::vector<fs::path> parts(given.begin(), given.end());
  // A trailing separator leaves an empty last part.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  // Accepts exactly one path component that does not start with a dot. "demo" and "demo/" pass,
  // while "a/b", "../demo", "/demo", ".demo" and an empty name are refused. The size test comes
  // first because front() needs a part to look at.
  bool plain = parts.size() == 1 && !given.has_root_path() && parts.front() != "." && parts.front() != ".." &&
               !name.empty() && name.front() != '.';
  if (!plain) return Failure{std::string(name) + std::string(kNotPlainName)};
  fs::path folder = fs::path(*dir.dir) / given;
  for (const auto& file : kTestFolderFiles) {
    fs::path target = folder / fs::path(std::string(file.name));
    std::error_code error;
    // Creating the parent of each file makes the folder itself and its ".hidden" subfolder as they
    // are needed. Truncating below means a repeated call restores the same contents.
    fs::create_directories(target.parent_path(), error);
    if (error) return Failure{errorText(error)};
    if (int failed = write_all(target.string(), file.content, Mode::Truncate)) return Failure{std::strerror(failed)};
  }
  return folder.string();
}

namespace {

// Never answers null: without an application or managed state it gives an empty SelfTestFilesDir,
// which the commands refuse like a self-test that was not requested.
std::shared_ptr<SelfTestFilesDir> managedDir(const webview::Invoke& call) {
  auto dir = call.app ? call.app->state<SelfTestFilesDir>() : nullptr;
  return dir ? dir : std::make_shared<SelfTestFilesDir>();
}

void answer(webview::Invoke& call, const std::variant<std::string, Failure>& result) {
  if (const auto* failure = std::get_if<Failure>(&result)) return void(call.reply.error(failure->text));
  call.reply.ok(Json(std::get<std::string>(result)));
}

}  // namespace

// The temporary shared pointer lives until the end of the full expression, so the reference taken
// from it is valid while the answer is built.
void self_test_files_dir_command(webview::Invoke& call) { answer(call, self_test_files_dir(*managedDir(call))); }

void self_test_local_folder_command(webview::Invoke& call) {
  answer(call, self_test_local_folder(*managedDir(call), call.arg<std::string_view>("name")));
}

}  // namespace tavrin::shell::files
