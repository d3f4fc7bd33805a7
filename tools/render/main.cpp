// tavrin-render render CASE BLOCKS OUTPUTS [--report-nonfinite] | bench mul|svf STAGES [BLOCKS] | kinds
//
// render: 48,000 Hz, blocks of 128 frames, no inputs. One line per frame (the outputs' samples, %.17g), then
// one "#event TYPE JSON" line per event of that block. CASE is one instruction batch or
// {"batch": [...], "resources": {name: [samples] | [[ch0], ...]}, "later": [[block, [...]], ...]}: resources
// first, each later batch just before its block renders. A refused first batch prints "batch refused: N" to
// standard error and exits 1; a refused later batch prints "#refused N at block B" and rendering goes on.
// --report-nonfinite prints "#non-finite state from block B: N values flushed" to standard error when a
// filter's or delay's state ran NaN or infinite and was flushed.
// bench: µs per block of a chain of that many stages. kinds: the audio runtime library's kinds the engine
// registers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CaseRender.h"

namespace {

constexpr const char* kUsage =
    "usage: tavrin-render bench <mul|svf> <stages> [blocks] | render <batch.json> <blocks> <outputs> [--report-nonfinite] | kinds\n";

bool readCount(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return false;
  value = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  const bool report = argc == 6 && std::string(argv[5]) == "--report-nonfinite";
  if (command == "render" && (argc == 5 || report) && readCount(argv[3], a) && readCount(argv[4], b) && b > 0)
    return tavrin::render::renderCase(argv[2], a, b, stdout, report);
  if (command == "bench" && (argc == 4 || argc == 5) && readCount(argv[3], a) && (argc == 4 || readCount(argv[4], b)))
    return tavrin::render::benchChain(argv[2], a, argc == 5 ? b : 2000, stdout);
  if (command == "kinds" && argc == 2) return tavrin::render::listKinds(stdout);
  std::fputs(kUsage, stderr);
  return 2;
}
