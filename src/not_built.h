// Registration, page-load and exit steps of the features that are not built yet. Each adds nothing
// and closes nothing, since nothing of its kind can have been opened; the commands of these features
// answer that they are not available yet. A feature's own module replaces its entry here.
#pragma once

#include <string>

#include "webview/App.h"

namespace tavrin::shell {}  // namespace tavrin::shell
