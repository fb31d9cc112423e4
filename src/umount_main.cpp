// SPDX-License-Identifier: MIT
#include "umount/command_line.h"

// Passes the arguments to umount_main, whose result becomes the exit status.
int main(int argc, char** argv) { return tarnwick::umount_main(argc, argv); }
