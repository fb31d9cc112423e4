// SPDX-License-Identifier: MIT
#include "driver/command_line.h"

// Hands over the arguments; the value returned becomes the exit status.
int main(int argc, char** argv) { return tarnwick::mount_main(argc, argv); }
