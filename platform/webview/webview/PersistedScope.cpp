/*
 * Keeps the file-system scope granted while the app runs and gives it back at the next start. The
 * plugin's setup reads the saved entries, applies them to the app's FsScope, hands those that
 * worked to PersistedSaved and then starts listening. From then on, an event that brings a new
 * entry rewrites the whole file. The entry list is shared by whichever threads raise events and is
 * guarded by a mutex.
 */
#include "webview/PersistedScope.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "webview/StrictJson.h"
#include "webview/WholeFile.h"

namespace tavrin::webview {

namespace {

// These are printed with %s through data(), which works because each one views a whole
// zero-terminated literal; a view of part of a string would not do.
constexpr std::string_view kPersistedUnreadable = "the saved file-system scope could not be read: ";
constexpr std::string_view kPersistedNotSaved = "the file-system scope could not be saved: ";
constexpr std::string_view kPersistedNotRestored = "a saved file-system scope entry could not be restored: ";
constexpr mode_t kPersistedFolderMode = 0700;

// These words are the file format: read compares against "recursive" and "directory", so changing
// one here means changing it there.
std::string_view persistedTargetName(ScopeTarget target) {
  switch (target) {
    case ScopeTarget::File: return "file";
    case ScopeTarget::Directory: return "directory";
    case ScopeTarget::RecursiveDirectory: return "recursive";
  }
  return "file";
}

struct PersistedEntry {
  ScopeChange change;
  ScopeTarget target;
  std::string path;
  // Change, target and path must all match, so the same path allowed as a file and as a directory
  // makes two entries.
  bool operator==(const PersistedEntry&) const = default;
};

// The entries of the scope that pages were given, in the order they were given, and their file.
class PersistedSaved {
 public:
  explicit PersistedSaved(std::string file) : file_(std::move(file)) {}

  // Takes no lock because it touches nothing but the constant file name.
  std::vector<PersistedEntry> read() const {
    std::string text;
    if (auto error = readWholeFile(file_, text)) {
      // A file that does not exist, as on a first run, is silent; one that exists but cannot be
      // read is reported. Both give an empty list.
      struct stat info {};
      if (::stat(file_.c_str(), &info) == 0) std::fprintf(stderr, "%s%s\n", kPersistedUnreadable.data(), error->c_str());
      return {};
    }
    auto read = readJson(text);
    // Text that does not parse becomes a null value, so the object check below covers it as well.
    Json parsed = std::holds_alternative<ReadJson>(read) ? std::move(std::get<ReadJson>(read).value) : Json();
    std::vector<PersistedEntry> entries;
    if (!parsed.is_object()) {
      std::fprintf(stderr, "%s%s\n", kPersistedUnreadable.data(), "the file does not hold a JSON object");
      return entries;
    }
    // Allowed entries come back before forbidden ones, whatever order they were granted in; within
    // each list the order is kept. A missing list is skipped.
    for (auto [key, change] : {std::pair{"allowed", ScopeChange::PathAllowed}, std::pair{"forbidden", ScopeChange::PathForbidden}}) {
      auto list = parsed.find(key);
      if (list == parsed.end() || !list->is_array()) continue;
      for (const auto& item : *list) {
        if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) continue;
        // An entry without a target, or with an unknown word there, is taken as a single file.
        std::string kind = item.value("target", "file");
        ScopeTarget target = kind == "recursive"   ? ScopeTarget::RecursiveDirectory
                             : kind == "directory" ? ScopeTarget::Directory
                                                   : ScopeTarget::File;
        entries.push_back({change, target, item["path"].get<std::string>()});
      }
    }
    return entries;
  }

  // An entry already known returns early, so repeated grants cause no disk write.
  void record(const ScopeEvent& event) {
    std::lock_guard lock(mutex_);
    PersistedEntry entry{event.change, event.target, event.path};
    for (const auto& known : entries_) {
      if (known == entry) return;
    }
    entries_.push_back(std::move(entry));
    // Saving under the lock keeps two events from writing at once, and the file matches the list
    // as it stood.
    saveLocked();
  }

  // Replaces the list without saving. It must run before the listener is registered, or it would
  // discard entries recorded in between.
  void adopt(std::vector<PersistedEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  // The caller holds mutex_. Both lists are written even when empty.
  void saveLocked() {
    Json out = {{"allowed", Json::array()}, {"forbidden", Json::array()}};
    for (const auto& entry : entries_) {
      out[entry.change == ScopeChange::PathAllowed ? "allowed" : "forbidden"].push_back(
          {{"path", entry.path}, {"target", std::string(persistedTargetName(entry.target))}});
    }
    // Relies on a slash in the name, which persistedScopeFile puts there: "/d/x" gives "/d".
    std::string folder = file_.substr(0, file_.rfind('/'));
    // The data folder and any missing parents; an existing folder keeps its permissions.
    std::error_code ignored;
    if (!std::filesystem::exists(folder, ignored)) {
      std::filesystem::create_directories(folder, ignored);
      ::chmod(folder.c_str(), kPersistedFolderMode);
    }
    // A new file is owner-only and replaced whole.
    if (auto error = writeWholeFile(file_, out.dump())) std::fprintf(stderr, "%s%s\n", kPersistedNotSaved.data(), error->c_str());
  }

  const std::string file_;
  std::mutex mutex_;
  std::vector<PersistedEntry> entries_;  // guarded by mutex_
};

}  // namespace

std::string persistedScopeFile(const App& app) { return app.folders().data + "/" + std::string(kPersistedScopeFile); }

Plugin persistedScopePlugin() {
  return Plugin{std::string(kPersistedScopePlugin), [](App& app, const Json&) {
                  // Shared with the listener below, which keeps it alive after this setup returns.
                  auto saved = std::make_shared<PersistedSaved>(persistedScopeFile(app));
                  FsScope& scope = app.fsScope();
                  std::vector<PersistedEntry> restored;
                  for (const auto& entry : saved->read()) {
                    std::optional<std::string> error;
                    if (entry.change == ScopeChange::PathAllowed) {
                      error = entry.target == ScopeTarget::File ? scope.allowFile(entry.path)
                                                                : scope.allowDirectory(entry.path, entry.target == ScopeTarget::RecursiveDirectory);
                    } else {
                      error = entry.target == ScopeTarget::File ? scope.forbidFile(entry.path)
                                                                : scope.forbidDirectory(entry.path, entry.target == ScopeTarget::RecursiveDirectory);
                    }
                    // One failing entry does not stop the rest. It is left out of the adopted
                    // list, so the next save drops it from the file.
                    if (error) {
                      std::fprintf(stderr, "%s%s\n", kPersistedNotRestored.data(), error->c_str());
                    } else {
                      restored.push_back(entry);
                    }
                  }
                  saved->adopt(std::move(restored));
                  // Registered after the restore, so that restoring does not write the file again.
                  scope.listen([saved](const ScopeEvent& event) { saved->record(event); });
                },
                nullptr};
}

}  // namespace tavrin::webview
