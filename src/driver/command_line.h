// The command's entry: start-up, the command line, the mode and the final
// exit status, and the small facilities other steps need from it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace tarnwick {

// Runs the command and returns its exit status (a lone EXIT_SOMEOK is 0).
int mount_main(int argc, char** argv);

// Writes the usage text to `stream`, releases the mtab lock if held and
// exits with `status`.
[[noreturn]] void print_usage(std::FILE* stream, int status);

// Sets pass_fd from the decimal number at the start of `text`; ends the
// program with EXIT_USAGE when the text does not start with a digit or the
// number is not a descriptor number.
void parse_pass_fd(const char* text);

// The login name of the real user ID, or absent when the password database
// has none.
std::optional<std::string> caller_user_name();

// Creates /etc/mtab holding the root file system's entry from /etc/fstab
// (none when fstab has no "/" or "root" entry), mode 0644. Ends the program
// with EXIT_FILEIO when the file cannot be created, written or given its
// mode.
void make_missing_mtab();

}  // namespace tarnwick
