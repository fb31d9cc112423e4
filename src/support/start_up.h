// The first steps of a set-user-ID command, shared by mount and umount:
// nothing the caller left behind (environment, umask, closed standard
// descriptors) may steer what the command does as root.
#pragma once

namespace tarnwick {

// Cleans the environment in place (see environment.h), sets the umask to
// 033 (tables and lock files come out readable by all, writable by root
// alone) and opens /dev/null on any of descriptors 0, 1 and 2 that is
// closed. Call first thing in main: nothing may read the environment
// before it is cleaned, not even the locale set-up. The text domain is set
// up later, when the first text in the caller's language is written
// (use_caller_locale).
void start_command();

}  // namespace tarnwick
