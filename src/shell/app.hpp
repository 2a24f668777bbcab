#pragma once
// The program: the single-instance rule, the window, set-up, the tray, the capture
// notification, the quit paths and the GTK main loop.

namespace quorvel::shell {

// Returns the process exit status: 0 after a quit, 1 when the program could not start.
int run(int argc, char** argv);

}  // namespace quorvel::shell
