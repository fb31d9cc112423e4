// SPDX-License-Identifier: MIT
#include "support/environment.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

namespace tarnwick {

namespace {

// A prefix ending in "=" names one variable; any other covers a family.
constexpr std::string_view ALWAYS_REMOVED[] = {
    "_RLD_=",  "BASH_ENV=", "ENV=",     "HOME=",  "IFS=",   "KRB_CONF=",   "LD_",
    "LIBPATH=", "MAIL=",    "NLSPATH=", "PATH=",  "SHELL=", "SHLIB_PATH=",
};
constexpr std::string_view REMOVED_WITH_SLASH[] = {"LANG=", "LANGUAGE=", "LC_"};

// True when `entry` begins with `prefix`; reads no further than the first
// difference, so the entry's length is never needed. The first characters
// are compared inline: most entries differ there from every prefix.
bool begins_with(const char* entry, std::string_view prefix) {
  return entry[0] == prefix[0] && std::strncmp(entry, prefix.data(), prefix.size()) == 0;
}

bool removed(const char* entry) {
  for (std::string_view prefix : ALWAYS_REMOVED)
    if (begins_with(entry, prefix)) return true;
  for (std::string_view prefix : REMOVED_WITH_SLASH)
    if (begins_with(entry, prefix) && std::strchr(entry, '/') != nullptr) return true;
  return false;
}

}  // namespace

void clean_environment(char** environment) {
  if (environment == nullptr) return;
  // One pass that keeps the remaining entries in their order and moves the
  // terminating null up behind them.
  std::size_t kept = 0;
  for (std::size_t i = 0; environment[i] != nullptr; ++i)
    if (!removed(environment[i])) environment[kept++] = environment[i];
  environment[kept] = nullptr;
}

void clean_environment() { clean_environment(environ); }

}  // namespace tarnwick
