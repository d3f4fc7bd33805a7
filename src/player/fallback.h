// Why `player_start` could not start the player: a reason and a message, the command's error record.
#pragma once

#include <optional>
#include <string>

#include "player/ffi.h"
#include "webview/Json.h"

namespace tavrin::shell::player::fallback {

enum class Reason { Compositing, Library, Start };

struct StartFailure {
  std::string message;
  Reason reason = Reason::Start;
  // {"message": …, "reason": "compositing" | "library" | "start"}, in that order.
  webview::Json to_json() const;
  bool operator==(const StartFailure&) const = default;
};

const char* reason_text(Reason reason);

inline constexpr const char* kForcedLibraryFailure =
    "the self-test made the player's library unloadable (TAVRIN_DESKTOP_PLAYER_FAIL=1)";

inline constexpr const char* kLibraryNotLoaded = "the player's library could not be loaded: ";

// Fails with reason "library" when the self-test forces it or the player's library cannot be loaded.
std::optional<StartFailure> check_libraries(bool forced, const ffi::EntryPoints& entry);

}  // namespace tavrin::shell::player::fallback
