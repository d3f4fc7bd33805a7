// The playback commands that the desktop's media controls send to the web UI, and their event payload.
#pragma once

#include <array>
#include <string_view>

#include "webview/Json.h"

namespace tavrin::shell::now_playing::command {

enum class Command { Pause, Play, Restart, Toggle, Stop };

struct CommandName {
  Command command;
  std::string_view word;
};

inline constexpr std::array<CommandName, 5> kCommands = {{
    {Command::Pause, "pause"},
    {Command::Play, "play"},
    {Command::Restart, "restart"},
    {Command::Toggle, "toggle"},
    {Command::Stop, "stop"},
}};

inline constexpr std::string_view kEvent = "now-playing-command";

std::string_view word(Command command);

// The payload of "now-playing-command": {"command": word}.
webview::Json payload(Command command);

}  // namespace tavrin::shell::now_playing::command
