// The self-test commands of the web UI.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/Invoke.h"

namespace tavrin::shell::self_test {

inline constexpr std::string_view kNotRequested = "the self-test was not requested";
inline constexpr size_t kStepCharacters = 200;

// The comma-separated names, trimmed, empty ones dropped, order and repeats kept; nothing when none is left.
std::optional<std::vector<std::string>> checks_from(std::string_view value);

// The first 200 characters of the step, each control character made a blank.
std::string clean_step(std::string_view step);

// Commands; each answers the call as the self-test table says. The dispatcher decoded the arguments.
void self_test_requested(webview::Invoke& call);
void self_test_update_requested(webview::Invoke& call);
void self_test_checks(webview::Invoke& call);
void self_test_progress(webview::Invoke& call);
void self_test_media_tap(webview::Invoke& call);
// Ends the process once the report is written; main thread.
void self_test_report(webview::Invoke& call);
void spout_self_test(webview::Invoke& call);
void syphon_self_test(webview::Invoke& call);

}  // namespace tavrin::shell::self_test
