/*
 * Makes test keys and signatures by running the minisign tool, and steers the test server through
 * a redirects file in its folder. A failing command throws with its output, so a test stops there
 * instead of going on without its key or signature.
 */
#include "support/Peers.h"

#include <stdexcept>
#include <vector>

#include "TestPaths.h"

namespace tavrin::updates_test {

namespace {

void mustRun(const std::vector<std::string>& argv) {
  std::string output;
  if (runProgram(argv, &output) != 0) throw std::runtime_error(argv[0] + " failed: " + output);
}

}  // namespace

std::string MinisignKeys::publicText() const { return readFile(publicFile); }

Peers::Peers()
    : server_(bench_.dir(), "Updater Test CA", tavrin::test::testPath(TAVRIN_TLS_SERVER),
              {bench_.path("redirects.json")}) {}

MinisignKeys makeKeys(const Workbench& bench, const std::string& name) {
  MinisignKeys keys{bench.path(name + ".pub"), bench.path(name + ".key")};
  // -W makes a key without a password, so signing asks for nothing; -f replaces an existing pair
  // of that name.
  mustRun({"minisign", "-G", "-f", "-W", "-p", keys.publicFile, "-s", keys.secretFile});
  return keys;
}

std::string signFile(const MinisignKeys& keys, const std::string& file, bool legacy) {
  std::string signature = file + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", keys.secretFile, "-m", file, "-x", signature,
                                   "-t", "a tested package"};
  // Goes in right after -S, so the command starts with minisign -S -l -s.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  mustRun(argv);
  return readFile(signature);
}

void Peers::setRedirects(const std::string& json) const { writeFile(bench_.path("redirects.json"), json); }

}  // namespace tavrin::updates_test
