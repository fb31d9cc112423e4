// SPDX-License-Identifier: MIT
// The command's entry: start-up, the command line, the mode and the final
// exit status, and the small facilities other steps need from it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "driver/settings.h"
#include "tables/mount_chain.h"

namespace tarnwick {

// Runs the command and returns its exit status (a lone EXIT_SOMEOK is 0).
int mount_main(int argc, char** argv);

// Writes the usage text to `stream`, releases the mtab lock if held and
// exits with `status`.
[[noreturn]] void print_usage(std::FILE* stream, int status);

// The -p descriptor: the decimal number at the start of `text`; ends the
// program with EXIT_USAGE when the text does not start with a digit or the
// number is not a descriptor number.
int parse_pass_fd(const char* text);

// Creates /etc/mtab holding the root file system's entry from /etc/fstab
// (none when fstab has no "/" or "root" entry), mode 0644: 0, or
// EXIT_FILEIO after reporting why it could not (no /etc/mtab is left then).
int make_missing_mtab(const CommandSettings& settings, MountTables& tables);

}  // namespace tarnwick
