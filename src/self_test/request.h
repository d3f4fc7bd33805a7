// The process-wide self-test request: whether this run is a self-test, where its report goes and
// whether the update variant was asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin::shell::self_test {

struct Request {
  std::string report;  // bytes as received
  bool update = false;
};

// Formed on first use from the environment and this process's command line; the same value after.
// Any thread.
const std::optional<Request>& request();

// The request that these inputs make; no side effects. `arguments` excludes the program's own name.
std::optional<Request> request_from(const char* reportEnv, const char* updateEnv,
                                    const std::vector<std::string>& arguments);

}  // namespace tavrin::shell::self_test
