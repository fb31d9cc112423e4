// SPDX-License-Identifier: MIT
// Start-up cleaning of the environment of a set-user-ID program, before
// anything (the locale, helper programs, key generators) can read it.
#pragma once

namespace tarnwick {

// Removes, in place and keeping the order of the rest, every variable that
// can redirect loaders, shells or searches (PATH, LD_*, IFS, HOME, ...), and
// LANG, LANGUAGE and LC_* when their text holds a "/" (a path into a
// catalogue of the caller's choosing).
void clean_environment();

// The same over an explicit environment array ending with a null entry.
void clean_environment(char** environment);

}  // namespace tarnwick
