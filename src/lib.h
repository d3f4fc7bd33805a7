#pragma once

namespace tavrin::shell {

// Starts the desktop shell and runs its main loop; returns the process exit code.
int run(int argc, char** argv);

}  // namespace tavrin::shell
