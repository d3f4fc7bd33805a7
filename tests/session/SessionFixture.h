// The shell assembled in this process on an Xvfb of the test's own, with HOME and the XDG folders in a
// temporary folder, a recording seam for the window requests, and helpers to run programs beside it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "WebviewFixture.h"
#include "single_instance.h"

typedef struct _GtkWidget GtkWidget;

namespace tavrin::session_test {

using shell_test::Json;

struct RanProgram {
  int status = -1;  // the exit status; -1 when it did not end in time
  std::string out;
  std::string err;
};

class SessionFixture : public shell_test::WebviewFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Start-up steps 5 to 7 with the application's own context; `recordRequests` puts the recording
  // seam in place of the window's own requests.
  void buildShell(bool recordRequests);
  webview::Window& openMain();
  // Runs a program while the main loop goes on (the shell may have to answer it); fails after a minute.
  RanProgram runBeside(const std::vector<std::string>& argv);
  // Iterates the main loop for a while.
  void pump(int milliseconds);

  void startWindowManager();
  std::string windowProperty(GtkWidget* window, const std::string& property);
  std::string rootProperty(const std::string& property);
  static unsigned long xidOf(GtkWidget* window);
  // Asks for a top-level window of any client at a new place and size, as a person dragging it would.
  void moveResize(unsigned long xid, int x, int y, int width, int height);

  std::map<std::string, std::string> environmentOfTheHome() const;

  std::vector<std::string> requests_;
  std::optional<std::string> failShowWith_;
  pid_t windowManager_ = -1;
};

}  // namespace tavrin::session_test
