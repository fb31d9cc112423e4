// SPDX-License-Identifier: MIT
// The first steps of a set-user-ID command, shared by mount and umount:
// nothing the caller left behind (environment, umask, closed standard
// descriptors) may steer what the command does as root.
#pragma once

#include <getopt.h>

#include <optional>

#include "support/messages.h"

namespace tarnwick {

// Cleans the environment in place (see environment.h), sets the umask to
// 033 (tables and lock files come out readable by all, writable by root
// alone) and opens /dev/null on any of descriptors 0, 1 and 2 that is
// closed. Call first thing in main: nothing may read the environment
// before it is cleaned, not even the locale set-up. The text domain is set
// up later, when the first text in the caller's language is written
// (use_caller_locale).
void start_command();

// Reads the command line with `read_options`, a getopt_long loop that
// answers false when getopt met a bad option or a missing argument.
// getopt_long words its report of that in the caller's language, which
// costs the locale set-up, so the line is read quietly first; only a line
// with a bad option is read again, from the start, with the locale set up
// and the reports on: that reading stops at the same option and says why.
// Absent then, for the caller to print its usage.
template <typename Line>
std::optional<Line> read_command_line(int argc, char** argv,
                                      bool (*read_options)(int, char**, Line&)) {
  opterr = 0;
  Line line;
  if (read_options(argc, argv, line)) return line;
  use_caller_locale();
  opterr = 1;
  optind = 0;
  Line again;
  read_options(argc, argv, again);
  return std::nullopt;
}

}  // namespace tarnwick
