// The web UI's now-playing commands: the entry on the desktop's media controls, its artwork and the
// self-test's look at it from outside.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "now_playing/mpris.h"
#include "webview/Invoke.h"

namespace tavrin::shell::now_playing {

inline constexpr size_t kMaxTitleCharacters = 256;

// The first 256 Unicode scalar values of a UTF-8 text.
std::string cut_title(std::string title);
// Seconds that are not finite or not above 0 become 0.
double clean_seconds(double seconds);

// The operations behind the commands; each answers an error text or nothing (a report for the self-test).
std::optional<std::string> now_playing_update(webview::App* app, std::string title, bool playing, double seconds);
std::optional<std::string> now_playing_clear();
std::variant<mpris::SelfTestReport, std::string> now_playing_self_test(bool requested, const std::string& action);
std::optional<std::string> now_playing_set_artwork(webview::App* app, const std::optional<std::string>& png,
                                                   const std::string& color);

// Withdraws the entry at the end of a self-test run.
void shut_down();

// The dispatcher's bodies of the four commands.
void on_update(webview::Invoke& call);
void on_clear(webview::Invoke& call);
void on_self_test(webview::Invoke& call);
void on_set_artwork(webview::Invoke& call);

}  // namespace tavrin::shell::now_playing
