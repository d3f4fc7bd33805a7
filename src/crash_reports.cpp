/*
 * Turns a panic into a JSON file in the user's data folder and serves those files to the web UI.
 * The installed hook captures the stack, writes the record under a staged name, renames it into
 * place, prunes the oldest records and then calls the hook it replaced. Names begin with the time
 * in milliseconds, so sorting them as text gives the age order that both pruning and listing rely
 * on. Listing and deleting accept only names that pass is_record_name, which also hides staged
 * files. The threads share no lock: unique names and the rename keep concurrent writers apart.
 */
#include "crash_reports.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "context/Config.h"
#include "files.h"
#include "host_info.h"
#include "player/text.h"
#include "self_test/commands.h"
#include "self_test/request.h"

namespace tavrin::shell::crash_reports {

namespace {

constexpr std::string_view kFolderName = "crash-reports";
constexpr std::string_view kRecordExtension = ".json";
constexpr std::string_view kStagedExtension = ".tmp";
// With the five characters of ".json" a record name has at most 128 characters.
constexpr size_t kLongestStem = 123;
constexpr std::string_view kCouldNotWrite = "the crash report could not be written to ";
constexpr std::string_view kRecordKind = "Panic";
constexpr std::string_view kSource = "desktop_shell";
constexpr int kDeepestStack = 128;

using player::text::os_error;

// The first `limit` characters (scalar values) of the text, its invalid bytes made U+FFFD first.
std::string cutCharacters(std::string_view bytes, size_t limit) {
  // Repairing comes before counting, so each invalid sequence counts as the U+FFFD characters that
  // replace it, and the cut below falls between whole characters.
  std::string text = player::text::lossy_utf8(bytes);
  size_t count = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    // Every character starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == limit) {
      // With a limit of 2, the bytes of "aéb" (61 C3 A9 62) count 61 and C3, skip A9 as a
      // continuation byte and cut at 62, which leaves "aé" in three bytes.
      text.resize(at);
      break;
    }
  }
  return text;
}

// Gives one numbered line per frame, the innermost call first, and leaves out frames beyond
// kDeepestStack.
std::string captureStack() {
  void* frames[kDeepestStack];
  int depth = backtrace(frames, kDeepestStack);
  // backtrace_symbols returns a single allocated block holding the pointers and their strings, so
  // one free releases everything. It returns null when it runs out of memory; the frames are then
  // written as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, depth), &std::free);
  std::string stack;
  for (int i = 0; i < depth; ++i) {
    if (!stack.empty()) stack += '\n';
    stack += std::to_string(i) + ": ";
    stack += symbols ? symbols.get()[i] : "?";
  }
  return stack;
}

// A key chosen once per process and a counter, so that two records of one millisecond differ.
uint64_t recordHash(Clock::time_point time) {
  static const uint64_t key = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<uint64_t> counter{0};
  // Within a process the key and process number are constant. The counter's multiplier is odd, so
  // different counts give different products, and the finaliser maps different inputs to different
  // outputs: two calls for the same clock tick cannot get the same hash.
  uint64_t x = key ^ (static_cast<uint64_t>(getpid()) << 40) ^
               static_cast<uint64_t>(time.time_since_epoch().count()) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64's finaliser spreads every input bit over the value.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

int64_t millisecondsSinceEpoch(Clock::time_point time) {
  // The cast truncates, so 1500.9 ms becomes 1500. A clock set before the epoch gives 0, which
  // keeps a minus sign out of the record names.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Names of the folder's regular files (symbolic links not followed) that are valid UTF-8.
std::vector<std::string> regularFileNames(const Path& folder) {
  // A folder that cannot be opened gives the same empty result as an empty one; list() therefore
  // probes the folder itself before it relies on this.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || !player::text::valid_utf8(name)) continue;
    struct stat info {};
    // The entry is examined relative to the open directory. One that vanished since it was read is
    // skipped, as another thread may be pruning.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

std::string describeFolder(const Path& folder) { return folder.string(); }

}  // namespace

// A relative or empty XDG_DATA_HOME is passed over in favour of the home folder. For example,
// "/data" gives /data, then the identifier, then crash-reports, while "data" with home "/home/u"
// starts from /home/u/.local/share.
std::optional<Path> folder_in(const char* xdgDataHome, const char* home) {
  Path data;
  if (xdgDataHome != nullptr && *xdgDataHome == '/') {
    data = xdgDataHome;
  } else if (home != nullptr && *home != '\0') {
    data = Path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data / std::string(context::kIdentifier) / std::string(kFolderName);
}

std::optional<Path> folder() {
  const char* home = std::getenv("HOME");
  // Declared outside the block because home may point into it until folder_in has run. It is a
  // copy, as getpwuid's result can be overwritten by a later call.
  std::string fromPasswd;
  if (home == nullptr || *home == '\0') {
    // Without HOME the account's own home folder still names the data home.
    if (passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr) {
      fromPasswd = account->pw_dir;
      home = fromPasswd.c_str();
    }
  }
  return folder_in(std::getenv("XDG_DATA_HOME"), home);
}

webview::Builder register_(webview::Builder builder) {
  builder.manage(CrashReportsFolder{folder()});
  return builder;
}

Context context(const std::string& version) { return Context{version, std::string(host::kChannel), folder()}; }

void install(Context context) {
  auto owned = std::make_shared<const Context>(std::move(context));
  // The replaced hook is known only when setPanicHook returns, after the new hook has been built.
  // The hook therefore holds a shared slot that is filled by the assignment, and it skips the slot
  // while that is empty.
  auto previous = std::make_shared<webview::PanicHook>();
  *previous = webview::setPanicHook([owned, previous](const webview::PanicInfo& info) {
    write_record(*owned, info);
    if (*previous) (*previous)(info);
  });
}

// The stem allows neither a dot nor a slash, so an accepted name is a single path component and
// "a.json.tmp" or "../a.json" fails. An empty stem, as in ".json", fails too.
bool is_record_name(std::string_view name) {
  if (!name.ends_with(kRecordExtension)) return false;
  std::string_view stem = name.substr(0, name.size() - kRecordExtension.size());
  if (stem.empty() || stem.size() > kLongestStem) return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Whole seconds go through the calendar conversion and the remainder is printed as three digits:
// 1500 ms gives 1970-01-01T00:00:01.500Z.
std::string occurred_at(Clock::time_point time) {
  int64_t ms = millisecondsSinceEpoch(time);
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string record_name(Clock::time_point time, uint64_t hash) {
  // Sixteen hex digits and the terminating null. The hash is padded with zeros, so a time of 1500
  // ms and a hash of 255 give "1500-00000000000000ff.json". Text order matches time order as long
  // as the millisecond counts have equally many digits.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(millisecondsSinceEpoch(time)) + "-" + digits + std::string(kRecordExtension);
}

std::string record_json(const Context& context, const webview::PanicInfo& info, std::string_view stack,
                        Clock::time_point time) {
  std::string header = "thread '" + std::string(info.thread) + "' panicked at " + info.location() + "\n";
  webview::OrderedJson record = webview::OrderedJson::object();
  record["appVersion"] = context.app_version;
  record["arch"] = std::string(host::kArch);
  record["channel"] = context.channel ? webview::OrderedJson(*context.channel) : webview::OrderedJson(nullptr);
  record["message"] = cutCharacters(info.message, kMessageCharacters);
  record["name"] = std::string(kRecordKind);
  record["occurredAt"] = occurred_at(time);
  record["os"] = std::string(host::kOs);
  record["source"] = std::string(kSource);
  // The header comes first, so a cut at the limit drops the outermost frames and keeps the thread,
  // the location and the innermost calls.
  record["stack"] = cutCharacters(header + std::string(stack), kStackCharacters);
  // Compact output on one line. The replace handler substitutes invalid UTF-8 in the fields not
  // cut above; the strict default would throw, here inside the panic hook.
  return record.dump(-1, ' ', false, webview::OrderedJson::error_handler_t::replace);
}

void write_record(const Context& context, const webview::PanicInfo& info) {
  // Without a data folder nothing is written or printed; the hook from install() still goes on to
  // the replaced one.
  if (!context.folder) return;
  const Path& folder = *context.folder;
  std::string stack = captureStack();
  // One reading of the clock serves the name, the hash and occurredAt, so they agree.
  Clock::time_point now = Clock::now();
  std::string name = record_name(now, recordHash(now));
  std::string failure;
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) {
    failure = os_error(created.value());
  } else {
    // Written under "<name>.tmp" first: is_record_name rejects that name, so a listing running
    // meanwhile does not show a half-written record. The rename stays within one folder and
    // replaces the name in one step.
    Path staged = folder / (name + std::string(kStagedExtension));
    if (int error = files::write_all(staged, record_json(context, info, stack, now), files::Mode::Truncate)) {
      failure = os_error(error);
    } else if (::rename(staged.c_str(), (folder / name).c_str()) != 0) {
      // The staged file stays for the listing to clear once it is old.
      failure = os_error(errno);
    }
  }
  // A failure is reported as one line on standard error, and the return skips pruning, so older
  // records are not removed when no new one was added.
  if (!failure.empty()) {
    std::string line = std::string(kCouldNotWrite) + describeFolder(folder) + ": " + failure + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  std::vector<std::string> names = record_names(folder);
  // The names are sorted oldest first, so removal starts at the front: with 23 names, indexes 0 to
  // 2 go and 20 stay. Adding to i rather than subtracting from the size avoids unsigned
  // wrap-around when there are fewer than 20.
  for (size_t i = 0; i + kKeptRecords < names.size(); ++i) {
    std::error_code ignored;  // another thread may have pruned it first
    std::filesystem::remove(folder / names[i], ignored);
  }
}

std::vector<std::string> record_names(const Path& folder) {
  std::vector<std::string> names = regularFileNames(folder);
  std::erase_if(names, [](const std::string& name) { return !is_record_name(name); });
  std::sort(names.begin(), names.end());
  return names;
}

// Clears staged files left by a write or rename that did not finish. A name qualifies only if it
// is a valid record name once ".tmp" is taken off, so other temporary files in the folder are left
// alone.
void remove_staged(const Path& folder) {
  auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& name : regularFileNames(folder)) {
    if (!name.ends_with(kStagedExtension)) continue;
    if (!is_record_name(std::string_view(name).substr(0, name.size() - kStagedExtension.size()))) continue;
    std::error_code error;
    auto modified = std::filesystem::last_write_time(folder / name, error);
    // A file of the future, or one a hook may still be writing, stays.
    if (error || modified > now || now - modified < kStaleStaged) continue;
    std::filesystem::remove(folder / name, error);
  }
}

// Gives an empty string for a file that is missing, too large, unreadable or not valid UTF-8, so
// callers cannot tell these from an empty record. The size is checked before reading, which keeps
// a huge file out of memory.
std::string read_text(const Path& path) {
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > limits::kMaxCrashRecordBytes) return {};
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return {};
  std::string text = std::move(content).str();
  return player::text::valid_utf8(text) ? text : std::string();
}

std::variant<std::vector<CrashReportFile>, std::string> list(const std::optional<Path>& folder) {
  std::vector<CrashReportFile> files;
  if (!folder) return files;
  // Opened only to learn whether the folder can be read. A folder that does not exist yet means no
  // crash so far and gives an empty list; other failures are returned as text.
  DIR* dir = ::opendir(folder->c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return files;
    return os_error(errno);
  }
  ::closedir(dir);
  remove_staged(*folder);
  auto names = record_names(*folder);
  const size_t listed = std::min(names.size(), limits::kMaxCrashListRecords);
  files.resize(listed);
  // Newest first, so that the newest records keep their texts when the listing's bytes run out.
  uint64_t total = 0;
  for (size_t i = 0; i < listed; ++i) {
    // Fills from the back while walking from the newest name, so the result is oldest first. With
    // 5 names and 3 listed, names[4] goes to files[2], names[3] to files[1] and names[2] to
    // files[0], and olderLeftOut becomes 2.
    CrashReportFile& file = files[listed - 1 - i];
    file.name = std::move(names[names.size() - 1 - i]);
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(*folder / file.name, error);
    if (!error && size > limits::kMaxCrashRecordBytes) {
      // A record over a limit keeps its name in the list and carries the reason instead of its
      // text, so the page can still show and delete it.
      file.cut = limits::kCrashRecordTooLarge;
    } else if (!error && total + size > limits::kMaxCrashListBytes) {
      // The loop goes on after this, so an older but smaller record may still fit in the bytes
      // that remain.
      file.cut = limits::kCrashListFull;
    } else {
      file.text = read_text(*folder / file.name);
      // Counts the bytes actually taken: a record whose text came back empty uses up nothing.
      total += file.text.size();
    }
  }
  if (!files.empty()) files.front().olderLeftOut = names.size() - listed;
  return files;
}

std::optional<std::string> delete_record(const std::optional<Path>& folder, std::string_view name) {
  // The name comes from the page, and this check keeps the path directly inside the folder. With
  // no folder there is nothing to delete, which counts as success, as does a file already gone.
  if (!is_record_name(name)) return std::string(kBadName);
  if (!folder) return std::nullopt;
  Path path = *folder / std::string(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return std::nullopt;
}

// The panic is caught here, so crash_reports_self_test goes on to send its reply.
void panic_on_purpose() {
  (void)webview::catchPanic([] { webview::panic(kSelfTestMessage); });
}

void crash_reports_list(webview::Invoke& call) {
  auto folder = call.state<CrashReportsFolder>("folder");
  auto listed = list(folder->path);
  if (auto* error = std::get_if<std::string>(&listed)) return void(call.reply.error(*error));
  webview::OrderedJson answer = webview::OrderedJson::array();
  for (auto& file : std::get<std::vector<CrashReportFile>>(listed)) {
    webview::OrderedJson item = webview::OrderedJson::object();
    item["name"] = std::move(file.name);
    item["text"] = std::move(file.text);
    // The keys "cut" and "olderLeftOut" appear only when they have something to say; the page must
    // treat them as optional.
    if (file.cut) item["cut"] = std::string(*file.cut);
    if (file.olderLeftOut > 0) item["olderLeftOut"] = file.olderLeftOut;
    answer.push_back(std::move(item));
  }
  call.reply.okOrdered(std::move(answer));
}

void crash_reports_delete(webview::Invoke& call) {
  auto name = call.arg<std::string_view>("name");
  // The name is checked before the folder is looked up, so that a bad name is refused even without one.
  if (!is_record_name(name)) return void(call.reply.error(kBadName));
  auto folder = call.state<CrashReportsFolder>("folder");
  if (auto error = delete_record(folder->path, name)) return void(call.reply.error(*error));
  call.reply.ok();
}

void crash_reports_self_test(webview::Invoke& call) {
  // Refused unless the self-test was requested, so an ordinary page call cannot leave a deliberate
  // crash record among the real ones.
  if (!self_test::request()) return void(call.reply.error(self_test::kNotRequested));
  panic_on_purpose();
  call.reply.ok();
}

}  // namespace tavrin::shell::crash_reports
