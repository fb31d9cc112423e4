// SPDX-License-Identifier: MIT
// Reporting: non-fatal messages on standard error, and the one fatal exit
// path that every subsystem uses.
#pragma once

#include <string>

#include <libintl.h>

// Message catalogue lookup (text domain "tarnwick"). xgettext collects the
// arguments of _() and N_().
#define _(text) ::tarnwick::translated(text)
#define N_(text) (text)

namespace tarnwick {

inline constexpr const char* TEXT_DOMAIN = "tarnwick";
inline constexpr const char* LOCALE_DIR = "/usr/share/locale";

// Sets up the caller's locale and the message catalogue (setlocale,
// bindtextdomain, textdomain) the first time it is called. Everything that
// puts text in the caller's language calls it first, so that a command that
// says nothing (a successful mount) never pays for loading a locale; the
// environment must have been cleaned before.
void use_caller_locale();

// `text` from the catalogue, in the caller's language.
const char* translated(const char* text) __attribute__((format_arg(1)));

// The system's text for `error_number` (strerror), in the caller's language.
const char* system_error_text(int error_number);

// perror(3), in the caller's language.
void report_system_error(const char* prefix);

// Writes the formatted text and one newline to standard error in a single
// write; callers put "mount: " in their formats themselves.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The formatted text as a string, for a report put together before it is
// printed.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted text and a newline to standard error, releases the
// mtab lock if this process holds it, and exits with `status`. Safe to call
// from the lock's signal handler (the program is single-threaded).
[[noreturn]] void exit_with_message(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The fatal exit path runs this before exiting. The mtab lock registers its
// release here when it is first taken, which keeps this library free of a
// dependency on the tables.
void set_exit_cleanup(void (*cleanup)());

// Installs the allocation-failure handler: a failed allocation anywhere ends
// the program with EXIT_SYSERR and "not enough memory".
void install_memory_exhaustion_handler();

}  // namespace tarnwick
