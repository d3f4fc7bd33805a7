/*
 * Checks whether the player's library can be loaded, and shapes a failed start as JSON with a
 * message and a reason word.
 */
#include "player/fallback.h"

namespace tavrin::shell::player::fallback {

const char* reason_text(Reason reason) {
  switch (reason) {
    case Reason::Compositing: return "compositing";
    case Reason::Library: return "library";
    case Reason::Start: return "start";
  }
  // Reached only by a value outside the enum.
  return "start";
}

webview::Json StartFailure::to_json() const {
  // nlohmann sorts keys, and "message" comes before "reason".
  return {{"message", message}, {"reason", reason_text(reason)}};
}

std::optional<StartFailure> check_libraries(bool forced, const ffi::EntryPoints& entry) {
  // Tested first, so a forced failure returns without calling load.
  if (forced) return StartFailure{kForcedLibraryFailure, Reason::Library};
  if (entry.load == nullptr) return std::nullopt;
  if (auto error = entry.load()) return StartFailure{kLibraryNotLoaded + *error, Reason::Library};
  return std::nullopt;
}

}  // namespace tavrin::shell::player::fallback
