#include "self_test/trace.h"

#include <cstdio>
#include <string>

#include "self_test/request.h"

namespace tavrin::shell::self_test {

void trace(std::string_view text) {
  if (!request()) return;
  // One write, so that lines of several threads never interleave.
  std::string line = "self-test: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::shell::self_test
