// Crash reports: every fatal error of the shell leaves one small JSON record in the user's data; the
// newest 20 are kept, and the web UI lists and deletes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input_limits.h"
#include "webview/App.h"
#include "webview/Invoke.h"
#include "webview/Panic.h"

namespace tavrin::shell::crash_reports {

using Path = std::filesystem::path;
using Clock = std::chrono::system_clock;

inline constexpr size_t kKeptRecords = 20;
inline constexpr size_t kMessageCharacters = 2000;
inline constexpr size_t kStackCharacters = 20000;
inline constexpr auto kStaleStaged = std::chrono::seconds(60);
inline constexpr std::string_view kBadName = "a crash report is named with 1 to 123 letters, digits, - and _, then .json";
inline constexpr std::string_view kSelfTestMessage = "the crash-report self-test panicked on purpose";

// Managed: the crash folder, or none when the user's data directory is unknown.
struct CrashReportsFolder {
  std::optional<Path> path;
};

// Owned by the installed hook.
struct Context {
  std::string app_version;
  std::optional<std::string> channel;
  std::optional<Path> folder;
};

struct CrashReportFile {
  std::string name;
  std::string text;
  std::optional<std::string_view> cut;  // why the text was left out, when it was for its size
  size_t olderLeftOut = 0;              // on the oldest record listed: the older ones not listed
};

// The data home (XDG_DATA_HOME when absolute, else .local/share in the home folder), the application
// identifier, then "crash-reports"; none without a data home.
std::optional<Path> folder_in(const char* xdgDataHome, const char* home);
std::optional<Path> folder();

webview::Builder register_(webview::Builder builder);
Context context(const std::string& version);
// Installs the crash hook in front of the current one. Main thread, at start-up.
void install(Context context);

bool is_record_name(std::string_view name);

// "occurredAt": the UTC time to the millisecond; the epoch for a clock before it.
std::string occurred_at(Clock::time_point time);
// "<milliseconds>-<16 hex digits>.json"
std::string record_name(Clock::time_point time, uint64_t hash);
// The compact record, its message and stack cut to their lengths in characters.
std::string record_json(const Context& context, const webview::PanicInfo& info, std::string_view stack,
                        Clock::time_point time);

// What the hook does before it calls the replaced hook: write the record, prune, or tell standard error.
// Any thread, several at once.
void write_record(const Context& context, const webview::PanicInfo& info);

std::vector<std::string> record_names(const Path& folder);
void remove_staged(const Path& folder);
std::string read_text(const Path& path);
// The newest records (at most limits::kMaxCrashListRecords, their texts together at most
// limits::kMaxCrashListBytes) oldest first, or the system's error text when the folder cannot be read.
std::variant<std::vector<CrashReportFile>, std::string> list(const std::optional<Path>& folder);
// Nothing on success (a missing file included), else the refusal or the system's error text.
std::optional<std::string> delete_record(const std::optional<Path>& folder, std::string_view name);

// Raises the crash self-test's fatal error on the calling thread and catches it; every hook runs.
void panic_on_purpose();

// Commands.
void crash_reports_list(webview::Invoke& call);
void crash_reports_delete(webview::Invoke& call);
void crash_reports_self_test(webview::Invoke& call);

}  // namespace tavrin::shell::crash_reports
