/*
 * Fetches an update manifest, downloads the package it names and, once its signature holds,
 * renames a checked copy over the running executable. The steps hand over through one Updater:
 * check leaves its offer in checked_, download turns that into a file and a downloaded_ record,
 * and install consumes the record, so they have to run in that order. mutex_ is held just long
 * enough to copy or replace these records, while work_ spans a whole download or install. Faults
 * these steps detect come back as text. Page commands arrive in updaterCommand, which runs the
 * steps on the blocking pool and replies from there.
 */
#include "webview/Updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "context/SemVer.h"
#include "input_limits.h"
#include "webview/StrictJson.h"
#include "webview/WholeFile.h"

namespace tavrin::webview {

namespace {

// Folders that makeFolders creates are open to their owner alone, and so are the package files
// created in them.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kPackageMode = 0600;
constexpr std::string_view kPackagePrefix = "package-";

constexpr std::string_view kNoEndpoint = "no update endpoint is configured";
constexpr std::string_view kBadManifest = "the update manifest is not valid: ";
constexpr std::string_view kBadCurrentVersion = "the running version is not a semantic version: ";
constexpr std::string_view kBadPubkey = "the updater's public key is not valid: ";
constexpr std::string_view kNothingChecked = "no update was found by a check to download";
constexpr std::string_view kNothingDownloaded = "no downloaded update to install";
constexpr std::string_view kChangedPackage = "the downloaded package changed after it was downloaded";
constexpr std::string_view kRefusedPackage = "the update package was refused: ";
constexpr std::string_view kNotInstalled = "the update could not be installed: ";
constexpr std::string_view kNotSaved = "the update package could not be saved: ";
constexpr std::string_view kNoPlugin = "the updater plugin is not set up";
constexpr std::string_view kWrongSize = "the package is not the size its manifest gives";
// 1 << 20 is 1048576 bytes. This buffer is what stagePackage holds of a package while it copies,
// whatever the package's length.
constexpr size_t kCopyChunk = 1u << 20;

std::string packageTooLarge(uint64_t bound) {
  return std::string(limits::kPackageTooLarge) + std::to_string(bound) + " bytes";
}

std::string checkTooSlow(std::chrono::milliseconds within) {
  return std::string(limits::kUpdateCheckTooSlow) + std::to_string(within.count()) + " ms";
}

// The error number is a parameter so that a caller can save errno before cleanup calls overwrite
// it. Nothing is put between `what` and `path`, so `what` has to end in its own space or colon.
std::string systemError(std::string_view what, const std::string& path, int error) {
  return std::string(what) + path + ": " + std::strerror(error);
}

// A string member into `out` (empty when an optional one is absent); the error names the member.
std::optional<std::string> readString(const Json& manifest, const char* key, bool required, std::string& out) {
  // An absent member and a null one count alike: an error when required, otherwise `out` is left
  // as it was.
  auto found = manifest.find(key);
  if (found == manifest.end() || found->is_null()) {
    if (required) return std::string(kBadManifest) + "\"" + key + "\" is missing";
    return std::nullopt;
  }
  if (!found->is_string()) return std::string(kBadManifest) + "\"" + key + "\" is not a string";
  out = found->get<std::string>();
  return std::nullopt;
}

// Creates each missing folder from the top down. The search starts at index 1 to skip the leading
// slash: "/a/b" gives "/a", then, with no slash left, the whole "/a/b", which ends the loop. On
// failure errno is still that of mkdir, and download reports it.
bool makeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    std::string prefix = folder.substr(0, slash);
    if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return true;
}

// readlink writes no terminating zero, so the string is built from the returned length. A failure
// gives an empty path, which install refuses before it touches a file.
std::string runningExecutable() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

// The address, size and signature are left out. Notes and date that the manifest lacks appear as
// empty strings, not null.
Json Update::metadata() const {
  return {{"version", version}, {"currentVersion", currentVersion}, {"notes", notes}, {"date", date}};
}

// client_ has to be built from settings_, because the parameter has been moved from by then. This
// relies on settings_ being declared before client_ in the class.
Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)), client_(settings_.https) {}

// Checks every member it uses before returning, and the first fault ends it with a text. `within`
// is what remains of the whole check's time, not a fresh allowance for each endpoint.
std::variant<Update, std::string> Updater::readManifest(const std::string& endpoint,
                                                       std::chrono::milliseconds within) const {
  std::string body;
  if (auto error = client_.getText(endpoint, limits::kMaxManifestBytes, body, within)) return *error;
  auto read = readJson(body);
  auto* json = std::get_if<ReadJson>(&read);
  if (json == nullptr && std::get<JsonRefusal>(read) == JsonRefusal::TooDeep)
    return std::string(kBadManifest) + std::string(limits::kJsonTooDeep);
  if (json == nullptr || !json->value.is_object()) return std::string(kBadManifest) + "it is not a JSON object";
  const Json& manifest = json->value;
  Update update;
  std::string signatureText;
  if (auto error = readString(manifest, "version", true, update.version)) return *error;
  if (auto error = readString(manifest, "notes", false, update.notes)) return *error;
  if (auto error = readString(manifest, "date", false, update.date)) return *error;
  if (auto error = readString(manifest, "url", true, update.url)) return *error;
  if (auto error = readString(manifest, "signature", true, signatureText)) return *error;
  // The member wraps a whole signature file in base64, so it is unwrapped first and then parsed as
  // that file. Doing it here refuses a malformed signature before any package is fetched.
  auto decoded = minisign::decodeBase64(signatureText);
  if (!decoded) return std::string(kBadManifest) + "\"signature\" is not base64";
  auto signature = minisign::parseSignature(*decoded);
  if (auto* error = std::get_if<std::string>(&signature)) return std::string(kBadManifest) + *error;
  update.signature = std::get<minisign::Signature>(signature);
  // The parsed value is dropped; only the exception matters. check parses the same text again
  // outside a try block and relies on this test, and download makes the version part of a file
  // name.
  try {
    (void)context::SemVer::parse(update.version);
  } catch (const std::invalid_argument& e) {
    return std::string(kBadManifest) + "\"version\" is not a semantic version: " + e.what();
  }
  if (!isHttpsUrl(update.url)) return std::string(kBadManifest) + "\"url\" is not an https address";
  // A size equal to the maximum passes and one byte more is refused. Negative numbers, fractions
  // and strings are not byte counts. Without a size, download falls back to the configured
  // maximum.
  if (auto size = manifest.find("size"); size != manifest.end() && !size->is_null()) {
    if (!size->is_number_unsigned()) return std::string(kBadManifest) + "\"size\" is not a byte count";
    if (size->get<uint64_t>() > settings_.maxPackageBytes)
      return std::string(kBadManifest) + "\"size\" is larger than " + std::to_string(settings_.maxPackageBytes);
    update.size = size->get<uint64_t>();
  }
  return update;
}

std::variant<std::optional<Update>, std::string> Updater::check() {
  using Result = std::variant<std::optional<Update>, std::string>;
  if (settings_.endpoints.empty()) return Result(std::in_place_index<1>, std::string(kNoEndpoint));
  context::SemVer current;
  try {
    current = context::SemVer::parse(settings_.currentVersion);
  } catch (const std::invalid_argument& e) {
    return Result(std::in_place_index<1>, std::string(kBadCurrentVersion) + e.what());
  }
  // The first endpoint that answers with a valid manifest decides, all of them within the check's time.
  const auto deadline = std::chrono::steady_clock::now() + settings_.checkTime;
  std::string lastError;
  for (const auto& endpoint : settings_.endpoints) {
    // Rounded up, so that 0.4 ms left counts as 1 ms and the endpoint is still tried; truncation
    // would make it 0 and end the check early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Result(std::in_place_index<1>, checkTooSlow(settings_.checkTime));
    auto manifest = readManifest(endpoint, left);
    if (auto* error = std::get_if<std::string>(&manifest)) {
      // When time ran out during the fetch, the caller is told that the check was too slow instead
      // of getting this endpoint's own error.
      if (std::chrono::steady_clock::now() >= deadline) {
        return Result(std::in_place_index<1>, checkTooSlow(settings_.checkTime));
      }
      // Kept in case no later endpoint answers. If all fail, the error of the last one is
      // returned.
      lastError = *error;
      continue;
    }
    Update update = std::get<Update>(std::move(manifest));
    update.currentVersion = settings_.currentVersion;
    std::optional<Update> offered;
    // Only a strictly newer version is offered: with 1.2.0 running, 1.3.0 is offered, while 1.2.0
    // and 1.1.9 give an empty result. That is a valid answer too, so no further endpoint is asked.
    if (context::compare(context::SemVer::parse(update.version), current) > 0) offered = update;
    std::lock_guard lock(mutex_);
    // Stored even when empty, so an earlier offer is withdrawn and download then finds nothing. A
    // check that fails returns before this and leaves the earlier offer in place.
    checked_ = offered;
    return Result(std::in_place_index<0>, std::move(offered));
  }
  return Result(std::in_place_index<1>, lastError);
}

// Collects the package in a ".part" file and gives it its final name only when it is complete.
// work_ stays locked while onEvent runs, so onEvent must not call download or install on the same
// Updater: the mutex is not recursive.
std::optional<std::string> Updater::download(const Progress& onEvent) {
  std::lock_guard work(work_);
  std::optional<Update> update;
  {
    std::lock_guard lock(mutex_);
    // A copy, so that a check finishing meanwhile can replace checked_ without changing the
    // address or signature in use here.
    update = checked_;
  }
  if (!update) return std::string(kNothingChecked);
  if (!makeFolders(settings_.downloadFolder)) return systemError(kNotSaved, settings_.downloadFolder, errno);
  std::string path = settings_.downloadFolder + "/" + std::string(kPackagePrefix) + update->version;
  std::string partial = path + ".part";
  // O_TRUNC starts over on a partial file left by an interrupted run; nothing is resumed.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPackageMode);
  if (fd < 0) return systemError(kNotSaved, partial, errno);

  uint64_t size = 0;
  const uint64_t bound = update->size.value_or(settings_.maxPackageBytes);
  std::optional<std::string> writeError;
  auto fetched = client_.get(
      update->url,
      [&](std::optional<uint64_t> length) {
        // A declared length over the bound is refused before Started is sent. An unknown length
        // passes and is reported as null, which is why the next callback counts the bytes itself.
        if (length && *length > bound) {
          writeError = packageTooLarge(bound);
          return false;
        }
        onEvent({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
        return true;
      },
      [&](std::string_view bytes) {
        // Tested before writing, so the partial file never grows past the bound. With a bound of
        // 100 and 90 bytes written, a chunk of 10 passes and one of 11 is refused.
        if (size + bytes.size() > bound) {
          writeError = packageTooLarge(bound);
          return false;
        }
        size_t done = 0;
        // write may take only part of the chunk, so the loop goes on from `done` until all of it
        // is on file.
        while (done < bytes.size()) {
          ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            writeError = systemError(kNotSaved, partial, errno);
            return false;
          }
          done += static_cast<size_t>(n);
        }
        size += bytes.size();
        onEvent({{"event", "Progress"}, {"data", {{"chunkLength", bytes.size()}}}});
        return true;
      },
      settings_.downloadTime);
  // The bound has already stopped a package that is too long; this catches one that is too short,
  // such as 60 bytes where the manifest gives 100. It is skipped after another error, so that the
  // first reason is kept.
  if (!writeError && !std::holds_alternative<std::string>(fetched) && update->size && size != *update->size) {
    writeError = std::string(kRefusedPackage) + std::string(kWrongSize);
  }
  // The result counts, because a file system may report a failed write only at close.
  bool closed = ::close(fd) == 0;
  if (writeError || std::holds_alternative<std::string>(fetched) || !closed) {
    ::unlink(partial.c_str());
    // writeError goes first, since it holds the reason for which a callback returned false.
    if (writeError) return writeError;
    if (auto* error = std::get_if<std::string>(&fetched)) return *error;
    return systemError(kNotSaved, partial, errno);
  }
  // Both names are in the same folder, so the rename is a single step, and a package of the same
  // version from an earlier download is replaced.
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(partial.c_str());
    return systemError(kNotSaved, path, error);
  }
  {
    std::lock_guard lock(mutex_);
    // The update is stored with the file, so install verifies against the signature that came with
    // this package even if a later check has replaced checked_.
    downloaded_ = Downloaded{path, size, *update};
  }
  // Sent after the record is stored, so a page that answers it with install finds the package;
  // that install waits until work_ is released.
  onEvent({{"event", "Finished"}});
  return std::nullopt;
}

// The key and the executable's path are examined before any file is created. A fault there leaves
// the download in place, and install can be called again.
std::optional<std::string> Updater::install() {
  std::lock_guard work(work_);
  std::optional<Downloaded> downloaded;
  {
    std::lock_guard lock(mutex_);
    downloaded = downloaded_;
  }
  if (!downloaded) return std::string(kNothingDownloaded);

  auto keyFile = minisign::decodeBase64(settings_.pubkey);
  if (!keyFile) return std::string(kBadPubkey) + "it is not base64";
  auto key = minisign::parsePublicKey(*keyFile);
  if (auto* error = std::get_if<std::string>(&key)) return std::string(kBadPubkey) + *error;
  if (settings_.executable.empty()) return std::string(kNotInstalled) + "the running executable is not known";
  // The present executable's mode is read for the copy. mkostemp creates files as 0600, so without
  // it an executable of 0755 would be replaced by one that cannot be started.
  struct stat target{};
  if (::stat(settings_.executable.c_str(), &target) != 0)
    return std::string(kNotInstalled) + systemError("", settings_.executable, errno);

  // The package is copied beside the executable and checked as it goes; only the copy, whose bytes are
  // the ones checked, is renamed over the executable, and only once the signature holds.
  auto staged = stagePackage(*downloaded, std::get<minisign::PublicKey>(key), target.st_mode & 07777);
  if (auto* refusal = std::get_if<Refusal>(&staged)) {
    // A package that fails its signature is never offered again; a new download is needed.
    if (refusal->forget) forget(*downloaded);
    return refusal->text;
  }
  const std::string& copy = std::get<std::string>(staged);
  // The rename swaps the directory entry in one step. The running process keeps the old file, so
  // the new version takes effect at the next start. If the rename fails, the download is kept for
  // another attempt.
  if (::rename(copy.c_str(), settings_.executable.c_str()) != 0) {
    int error = errno;
    ::unlink(copy.c_str());
    return std::string(kNotInstalled) + systemError("could not replace ", settings_.executable, error);
  }
  // The package has served its purpose; a second install without a new download reports that there
  // is nothing to install.
  forget(*downloaded);
  return std::nullopt;
}

// The `forget` flag of a Refusal separates two kinds of failure. A wrong length or a refused
// signature sets it, and install then discards the package. Failures to open, read, write or map
// leave it false, so the same package can be tried again.
std::variant<std::string, Updater::Refusal> Updater::stagePackage(const Downloaded& downloaded,
                                                                  const minisign::PublicKey& key, mode_t mode) const {
  const int in = ::open(downloaded.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Refusal{std::string(kRefusedPackage) + systemError("", downloaded.path, errno), false};
  // The copy has to be in the executable's own folder, because rename cannot cross file systems.
  // mkostemp replaces the X's in place, hence the writable, zero-terminated buffer.
  std::string pattern = settings_.executable + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int out = ::mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return Refusal{std::string(kNotInstalled) + systemError("could not create a file beside ", settings_.executable, error), false};
  }
  const std::string copy(name.data());
  // The refusal's text is complete before this runs, so the calls below cannot disturb the errno
  // it was made from.
  auto fail = [&](Refusal refusal) {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(copy.c_str());
    return refusal;
  };
  const auto& signature = downloaded.update.signature;
  // Used only for a prehashed signature, which covers a digest that can be built chunk by chunk
  // during the copy. The other kind covers the package bytes themselves and is verified after the
  // loop.
  minisign::Prehash hash;
  std::vector<uint8_t> chunk(kCopyChunk);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail({std::string(kRefusedPackage) + systemError("", downloaded.path, errno), false});
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Stops as soon as the file proves longer than was downloaded, before the extra chunk is
    // written. The comparison after the loop then refuses it.
    if (copied > downloaded.size) break;
    if (signature.prehashed) hash.update(std::span(chunk.data(), static_cast<size_t>(n)));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, chunk.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail({std::string(kNotInstalled) + systemError("could not write ", copy, errno), false});
      done += w;
    }
  }
  // Covers both directions: a file that was cut short ends the loop with too few bytes, and one
  // that grew leaves it with too many.
  if (copied != downloaded.size) return fail({std::string(kRefusedPackage) + std::string(kChangedPackage), true});
  // Flushed before install renames it, so that a crash afterwards does not leave the executable's
  // name on a file whose contents never reached the disk.
  if (::fsync(out) != 0 || ::fchmod(out, mode) != 0) {
    return fail({std::string(kNotInstalled) + systemError("could not write ", copy, errno), false});
  }
  std::optional<std::string> refused;
  if (signature.prehashed) {
    refused = minisign::verifyDigest(key, signature, hash.digest());
  } else {
    // A signature of the whole package needs it whole: the copy is mapped, not read into memory.
    void* mapped = copied == 0 ? nullptr : ::mmap(nullptr, copied, PROT_READ, MAP_PRIVATE, out, 0);
    // mmap rejects a length of zero, so an empty package is not mapped and is verified as an empty
    // span. The mapping goes through `out`, which mkostemp opens for reading as well as writing.
    if (mapped == MAP_FAILED) return fail({std::string(kNotInstalled) + systemError("could not read ", copy, errno), false});
    refused = minisign::verify(key, signature, std::span(static_cast<const uint8_t*>(mapped), copied));
    if (mapped != nullptr) ::munmap(mapped, copied);
  }
  if (refused) return fail({std::string(kRefusedPackage) + *refused, true});
  ::close(in);
  // Not passed to `fail`, because both descriptors are closed by now and closing a number twice
  // could hit a file that another thread has just opened.
  if (::close(out) != 0) {
    int error = errno;
    ::unlink(copy.c_str());
    return Refusal{std::string(kNotInstalled) + systemError("could not write ", copy, error), false};
  }
  return copy;
}

// The record is cleared only when it names the same path, so a record of another package would
// stay.
void Updater::forget(const Downloaded& downloaded) {
  ::unlink(downloaded.path.c_str());
  std::lock_guard lock(mutex_);
  if (downloaded_ && downloaded_->path == downloaded.path) downloaded_.reset();
}

// Entries of the wrong type are skipped without an error. A configuration with no usable endpoint
// therefore shows up later, when check reports that none is configured.
UpdaterSettings updaterSettings(const Json& config, std::string currentVersion, std::string cacheFolder,
                                const UpdaterOverrides& overrides) {
  UpdaterSettings settings;
  if (config.is_object()) {
    auto endpoints = config.find("endpoints");
    if (endpoints != config.end() && endpoints->is_array()) {
      for (const auto& endpoint : *endpoints) {
        if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
      }
    }
    auto pubkey = config.find("pubkey");
    if (pubkey != config.end() && pubkey->is_string()) settings.pubkey = pubkey->get<std::string>();
  }
  settings.currentVersion = std::move(currentVersion);
  settings.downloadFolder = std::move(cacheFolder) + "/updates";
  settings.executable = overrides.executable.value_or(runningExecutable());
  settings.https = overrides.https;
  return settings;
}

namespace {

// Called before the work is handed to the pool, so a missing updater throws on the calling thread.
std::shared_ptr<Updater> updaterOf(const Invoke& call) {
  auto updater = call.app ? call.app->state<Updater>() : nullptr;
  if (!updater) throw InvokeError(std::string(kNoPlugin));
  return updater;
}

// Network and disk work goes to the blocking pool, so that the main loop never waits for it.
void onBlockingPool(Invoke& call, std::function<void(Reply& reply)> work) {
  // Shared ownership keeps the reply alive until the work has run. The caller's `call` is moved
  // from here, so updaterCommand takes the updater and the channel out of it beforehand.
  auto task = std::make_shared<Invoke>(std::move(call));
  task->app->spawnBlocking([task, work = std::move(work)] { work(task->reply); });
}

void answer(Reply& reply, const std::optional<std::string>& error) {
  if (error) {
    reply.error(*error);
  } else {
    reply.ok();
  }
}

// True means that the command is known, not that it has finished: the reply follows from the pool.
// For an unknown name it returns false without replying.
bool updaterCommand(Invoke& call) {
  const std::string& name = call.command;
  if (name == "check") {
    auto updater = updaterOf(call);
    onBlockingPool(call, [updater](Reply& reply) {
      auto checked = updater->check();
      if (auto* error = std::get_if<std::string>(&checked)) return void(reply.error(*error));
      const auto& update = std::get<std::optional<Update>>(checked);
      reply.ok(update ? update->metadata() : Json(nullptr));
    });
  } else if (name == "download" || name == "download_and_install") {
    auto updater = updaterOf(call);
    Channel channel = call.channel("onEvent");
    // `name` refers into `call`, which onBlockingPool moves from, so the choice is copied into a
    // bool first.
    bool andInstall = name == "download_and_install";
    onBlockingPool(call, [updater, channel, andInstall](Reply& reply) mutable {
      auto error = updater->download([&channel](const Json& event) { channel.send(event); });
      // Installs only after a successful download, and a single reply covers both. Finished has
      // been sent by then, so for this command the reply, not that event, marks the end of the
      // install.
      if (!error && andInstall) error = updater->install();
      answer(reply, error);
    });
  } else if (name == "install") {
    auto updater = updaterOf(call);
    onBlockingPool(call, [updater](Reply& reply) { answer(reply, updater->install()); });
  } else {
    return false;
  }
  return true;
}

}  // namespace

Plugin updaterPlugin(UpdaterOverrides overrides) {
  Plugin plugin;
  plugin.name = std::string(kUpdaterPlugin);
  // The setup function keeps its own copy of the overrides. The Updater it hands to the app is the
  // one that updaterOf looks up by type for each command.
  plugin.setup = [overrides = std::move(overrides)](App& app, const Json& config) {
    app.manage(std::make_shared<Updater>(
        updaterSettings(config, app.package().version, app.folders().cache, overrides)));
  };
  plugin.invoke = updaterCommand;
  return plugin;
}

}  // namespace tavrin::webview
