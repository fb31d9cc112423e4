// SPDX-License-Identifier: MIT
// The --help texts of the commands: each a table of lines, one option a
// line, so that a new option is one more line in its command's table (and
// its translation, one more message of the catalogue).
#pragma once

#include <cstdio>
#include <span>

namespace tarnwick {

// Writes each line of `lines` (N_() texts, each ending in a newline) to
// `stream` in the caller's language; an empty text is an empty line, never
// looked up.
void print_help_lines(std::FILE* stream, std::span<const char* const> lines);

}  // namespace tarnwick
