#include "support/environment.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "support/text.h"

namespace tarnwick {

namespace {

// A prefix ending in "=" names one variable; any other covers a family.
constexpr std::string_view ALWAYS_REMOVED[] = {
    "_RLD_=",  "BASH_ENV=", "ENV=",     "HOME=",  "IFS=",   "KRB_CONF=",   "LD_",
    "LIBPATH=", "MAIL=",    "NLSPATH=", "PATH=",  "SHELL=", "SHLIB_PATH=",
};
constexpr std::string_view REMOVED_WITH_SLASH[] = {"LANG=", "LANGUAGE=", "LC_"};

void remove_at(char** environment, std::size_t index) {
  // Moves the later entries and the terminating null one place forward.
  for (std::size_t i = index; environment[i] != nullptr; ++i) environment[i] = environment[i + 1];
}

template <typename Removes>
void remove_where(char** environment, Removes&& removes) {
  for (std::size_t i = 0; environment[i] != nullptr;) {
    if (removes(std::string_view(environment[i])))
      remove_at(environment, i);  // the same slot now holds the next entry
    else
      ++i;
  }
}

}  // namespace

void clean_environment(char** environment) {
  if (environment == nullptr) return;
  remove_where(environment, [](std::string_view entry) {
    for (std::string_view prefix : ALWAYS_REMOVED)
      if (starts_with(entry, prefix)) return true;
    return false;
  });
  remove_where(environment, [](std::string_view entry) {
    for (std::string_view prefix : REMOVED_WITH_SLASH)
      if (starts_with(entry, prefix) && entry.find('/') != std::string_view::npos) return true;
    return false;
  });
}

void clean_environment() { clean_environment(environ); }

}  // namespace tarnwick
