// The command's entry: start-up, the command line, the mode and the final
// exit status.
#pragma once

namespace tarnwick {

// Runs the command and returns its exit status.
int mount_main(int argc, char** argv);

}  // namespace tarnwick
