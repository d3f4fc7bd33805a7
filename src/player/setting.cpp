/*
 * Loads and stores one boolean as a small JSON file in a folder. Reading falls back to true when
 * there is no folder, when the file cannot be opened or read, or when its text is refused, so a
 * caller never sees a read error. Writing does report its failures, and it fills a temporary name
 * first so that the final name is not left half written.
 */
#include "player/setting.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "player/text.h"
#include "webview/StrictJson.h"

namespace tavrin::shell::player::setting {

namespace {

Status systemError(const std::error_code& code) { return Error{text::os_error(code.value())}; }

}  // namespace

std::optional<Stored> read_stored(std::string_view text) {
  auto value = webview::parseRefusingRepeatedKeys(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto enabled = value->find("enabled");
  if (enabled == value->end() || !enabled->is_boolean()) return std::nullopt;
  return Stored{enabled->get<bool>()};
}

bool read_saved(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return true;
  std::FILE* file = std::fopen((*folder / kFileName).c_str(), "rb");
  if (file == nullptr) return true;
  std::string text;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  // A folder opens but does not read.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return true;
  auto stored = read_stored(text);
  return stored ? stored->enabled : true;
}

Status write_saved(const std::filesystem::path& folder, bool enabled) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) return systemError(code);
  const std::string text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  const std::filesystem::path temporary = folder / kTemporaryName;
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return Error{text::os_error(errno)};
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Closing may change errno, so the value left by the write is kept for the error text.
  const int writeError = errno;
  if (std::fclose(file) != 0 || !written) return Error{text::os_error(written ? errno : writeError)};
  // Both names lie in one folder, so the rename stays within one file system and swaps the old
  // text for the new.
  std::filesystem::rename(temporary, folder / kFileName, code);
  if (code) return systemError(code);
  return done();
}

webview::Json SettingState::to_json() const {
  return {{"isAvailable", true}, {"isEnabled", is_enabled}, {"isFailureForced", is_failure_forced},
          {"isSaved", is_saved}};
}

}  // namespace tavrin::shell::player::setting
