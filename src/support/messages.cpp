// SPDX-License-Identifier: MIT
#include "support/messages.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "support/exit_status.h"

namespace tarnwick {

namespace {

// One slot, null until a cleanup is registered; a later registration replaces the earlier one.
void (*exit_cleanup)() = nullptr;

// As a new-handler this must not return: operator new would call it again after each failed retry.
[[noreturn]] void memory_exhausted() {
  exit_with_message(EXIT_SYSERR, "%s", _("not enough memory"));
}

}  // namespace

void use_caller_locale() {
  static bool done = false;
  if (done) return;
  done = true;
  // Loading the locale may change errno, and a caller may look up a text before it reports the
  // error that errno holds.
  int saved = errno;
  std::setlocale(LC_ALL, "");
  bindtextdomain(TEXT_DOMAIN, LOCALE_DIR);
  textdomain(TEXT_DOMAIN);
  errno = saved;
}

const char* translated(const char* text) {
  use_caller_locale();
  return gettext(text);
}

std::string format_message(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The measuring pass uses up `arguments`, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, arguments);
  int size = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text;
  // An empty result and a formatting failure (negative size) both give an empty string.
  if (size > 0) {
    // The extra byte takes the terminating NUL that vsnprintf writes: "abc" needs 4, and the
    // second resize cuts the text back to 3.
    text.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(size));
  }
  va_end(again);
  return text;
}

const char* system_error_text(int error_number) {
  use_caller_locale();
  return std::strerror(error_number);
}

void report_system_error(const char* prefix) {
  int saved = errno;
  use_caller_locale();
  errno = saved;
  std::perror(prefix);
}

void error(const char* format, ...) {
  // Format and newline go out in one formatted write, so a message is never
  // split from its line end by another writer on the same descriptor.
  std::string with_newline = std::string(format) + "\n";
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, with_newline.c_str(), args);
  va_end(args);
}

void exit_with_message(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  // Runs after the message is written and before std::exit. The pointer stays set, so a cleanup
  // that itself called exit_with_message would recurse without end.
  if (exit_cleanup != nullptr) exit_cleanup();
  std::exit(status);
}

void set_exit_cleanup(void (*cleanup)()) { exit_cleanup = cleanup; }

void install_memory_exhaustion_handler() { std::set_new_handler(memory_exhausted); }

}  // namespace tarnwick
