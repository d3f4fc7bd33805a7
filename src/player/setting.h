// The native-preview switch, kept in "native-preview.json" in the configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "player/result.h"
#include "webview/Json.h"

namespace tavrin::shell::player::setting {

inline constexpr const char* kFileName = "native-preview.json";
inline constexpr const char* kTemporaryName = "native-preview.json.tmp";

// The file's record: exactly one boolean "enabled" in an object; other members are skipped.
struct Stored {
  bool enabled = true;
};

// Nothing when the text is not a valid `Stored`.
std::optional<Stored> read_stored(std::string_view text);

// The value saved in the folder; true without a folder or a readable, valid file.
bool read_saved(const std::optional<std::filesystem::path>& folder);

// Writes the file through its temporary and a rename; the error is the system's text.
Status write_saved(const std::filesystem::path& folder, bool enabled);

// The answer of `player_setting_get`.
struct SettingState {
  bool is_enabled = true;
  bool is_failure_forced = false;
  bool is_saved = true;
  // {"isAvailable":true,"isEnabled":…,"isFailureForced":…,"isSaved":…}
  webview::Json to_json() const;
};

inline constexpr const char* kNoConfigurationFolder = "the app has no configuration folder";

}  // namespace tavrin::shell::player::setting
