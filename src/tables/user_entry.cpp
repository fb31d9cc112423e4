// SPDX-License-Identifier: MIT
#include "tables/user_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/text.h"

namespace tarnwick {

// Decides from an entry's option words and a device's owner what a caller who is not root may ask
// for. user_entry_words strips a leading "no" and lets each later item overwrite an earlier one,
// so "nouser,user" leaves user true.
UserEntryWords user_entry_words(std::string_view options) {
  UserEntryWords words;
  for_each_item(options, ',', [&](std::string_view item) {
    bool value = !starts_with(item, "no");
    std::string_view word = value ? item : item.substr(2);
    if (word == "user") words.user = value;
    if (word == "users") words.users = value;
    if (word == "owner") words.owner = value;
  });
  return words;
}

bool names_user_mount(const std::optional<std::string>& options) {
  if (!options) return false;
  UserEntryWords words = user_entry_words(*options);
  return words.user || words.users || words.owner;
}

bool caller_owns_device(const std::string& device) {
  if (!starts_with(device, "/dev/")) return false;
  struct stat info;
  // stat has to succeed before st_uid is read; a path it cannot examine counts as not owned.
  return stat(device.c_str(), &info) == 0 && info.st_uid == getuid();
}

}  // namespace tarnwick
