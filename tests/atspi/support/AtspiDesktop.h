#pragma once
// The desktop's accessibility stack for one test: a private session bus, its accessibility bus launcher (which
// starts the accessibility bus and the registry) and a private runtime folder, torn down with the test. A
// probe process reads the desktop through libatspi as a screen reader would.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/SessionBus.h"

namespace tavrin::player::testing {

class AtspiDesktop {
 public:
  AtspiDesktop();
  ~AtspiDesktop();
  AtspiDesktop(const AtspiDesktop&) = delete;
  AtspiDesktop& operator=(const AtspiDesktop&) = delete;

  // "IsEnabled" or "ScreenReaderEnabled" of org.a11y.Status, as a settings panel would switch it.
  void setStatus(const std::string& property, bool value);
  // Stops the launcher (and with it the accessibility bus and the registry) and starts a fresh one.
  void restartLauncher();
  const std::string& accessibilityBus() const { return accessibilityBus_; }

  // Runs the probe with these arguments; its standard output, and its exit status in `status`.
  std::string probe(const std::string& arguments, int* status = nullptr);
  // Starts the probe, waits for its "ready" line, calls `whenReady`, then answers the rest of its output.
  std::string probeAfterReady(const std::string& arguments, const std::function<void()>& whenReady);

 private:
  std::string runtimeDir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
  std::unique_ptr<session_test::SessionBus> bus_;
  pid_t launcher_ = -1;
  std::string accessibilityBus_;

  void startLauncher();
  void stopLauncher();
};

// Polls `condition` until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace tavrin::player::testing
