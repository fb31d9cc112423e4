// SPDX-License-Identifier: MIT
// The umount command's entry: start-up, the command line, the rules of a
// caller who is not root, and the final exit status.
#pragma once

namespace tarnwick {

// Runs the command and returns its exit status: 0; EXIT_USAGE for a usage
// error or a refusal; EXIT_FILEIO when /etc/mtab could not be updated;
// EXIT_FAIL when an unmount failed; for -a, EXIT_SOMEOK when some failed
// and others went.
int umount_main(int argc, char** argv);

}  // namespace tarnwick
