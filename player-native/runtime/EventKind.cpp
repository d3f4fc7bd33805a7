/*
 * Recognises the kind of a JSON event line by scanning its text, with no parse tree and no
 * allocation. isKind asks findTopLevelKey for the colon after "kind"; that scan uses closingQuote
 * to jump over strings, so brackets inside them do not change the depth.
 */
#include "runtime/EventKind.h"

namespace tavrin::player {

size_t closingQuote(std::string_view line, size_t open) {
  for (size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '\\')
      ++i;
    else if (line[i] == '"')
      return i;
  }
  return std::string_view::npos;
}

size_t findTopLevelKey(std::string_view line, std::string_view key) {
  int depth = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const size_t close = closingQuote(line, i);
      if (close == std::string_view::npos) return std::string_view::npos;
      // Only a string directly followed by a colon is a key; a space between them hides it.
      const bool isKey = close + 1 < line.size() && line[close + 1] == ':';
      if (depth == 1 && isKey && line.substr(i + 1, close - i - 1) == key) return close + 1;
      i = close;
    }
  }
  return std::string_view::npos;
}

bool isKind(std::string_view line, std::string_view kind) {
  const size_t colon = findTopLevelKey(line, "kind");
  if (colon == std::string_view::npos) return false;
  const std::string_view value = line.substr(colon + 1);
  // The 2 is for the quotes: kind "midi" needs 6 characters, with the closing quote at index 5.
  // Testing the size first keeps the later reads in range.
  return value.size() >= kind.size() + 2 && value.front() == '"' && value.substr(1, kind.size()) == kind &&
         value[kind.size() + 1] == '"';
}

}  // namespace tavrin::player
