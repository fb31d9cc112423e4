// SPDX-License-Identifier: MIT
// The process title shown by process listers: a background retry rewrites
// the memory that held the command's arguments (and environment) so that it
// reads "mount -- <spec>".
#pragma once

namespace tarnwick {

// Moves the environment strings to the heap and remembers the contiguous
// memory of the argument and environment strings as the title area. When
// the copy cannot be allocated the facility stays disabled. Call once, after
// the environment was cleaned and before anything else changes it.
void proc_title_init(int argc, char** argv);

// Overwrites the title area with "<prefix> -- <text>", cut to fit; does
// nothing when disabled or when the title would exceed 2048 bytes. The
// original argument strings are gone afterwards.
void proc_title_set(const char* prefix, const char* text);

}  // namespace tarnwick
