/*
 * Finds a command's word in kCommands and wraps it as JSON; a value not listed gives an empty
 * word.
 */
#include "now_playing/command.h"

namespace tavrin::shell::now_playing::command {

std::string_view word(Command command) {
  for (const auto& entry : kCommands) {
    if (entry.command == command) return entry.word;
  }
  return {};
}

webview::Json payload(Command command) { return webview::Json{{"command", std::string(word(command))}}; }

}  // namespace tavrin::shell::now_playing::command
