#pragma once
// Recognising a program output line by its "kind" member without parsing it as JSON.

#include <string_view>

namespace tavrin::player {

// True when the first "kind" key at depth 1 is directly followed by a colon and the double-quoted kind name.
bool isKind(std::string_view line, std::string_view kind);

// Where the string starting at the quote at `open` ends (the index of its closing quote), or npos when the line
// ends first. A backslash escapes the byte after it.
size_t closingQuote(std::string_view line, size_t open);

// The index of the colon after the first string at depth 1 whose text is exactly `key` and that is directly
// followed by a colon; npos when there is none or a string is left open.
size_t findTopLevelKey(std::string_view line, std::string_view key);

}  // namespace tavrin::player
