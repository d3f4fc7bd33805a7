// Command bodies made to cost a parser more than their size, shared by the test and the bench.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin::flood_test {

// Levels of nesting in a body of `size` bytes from deepRepeats.
inline size_t deepLevels(size_t size) { return size / 8 / 14; }

// About `size` bytes: an eighth of it nested objects {"r":0,"r":0,"k":{…}}, each repeating a key, the rest
// one key repeated at the bottom.
inline std::string deepRepeats(size_t size) {
  const size_t levels = deepLevels(size);
  std::string text;
  text.reserve(size + 64);
  for (size_t i = 0; i < levels; ++i) text += R"({"r":0,"r":0,"k":)";
  text += "{";
  while (text.size() + levels + 8 < size) text += R"("a":0,)";
  text += R"("a":1})";
  text.append(levels, '}');
  return text;
}

}  // namespace tavrin::flood_test
