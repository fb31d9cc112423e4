// SPDX-License-Identifier: MIT
#include "driver/tree_attributes.h"

#include <sys/mount.h>


namespace tarnwick {

namespace {

// Translates option words ending in "=recursive" into a set mask and a clear mask of mount
// attributes, accumulated in one TreeAttributes over successive calls. take_tree_attribute_word
// strips the suffix, looks the rest up in tree_words and updates both masks. An item without the
// suffix, or with an unlisted word, leaves the masks and the recorded text untouched.
constexpr std::string_view RECURSIVE_SUFFIX = "=recursive";

struct TreeWord {
  std::string_view word;
  unsigned attribute;
  bool sets;  // false: the word clears the attribute
};

// The access-time words choose one value of MOUNT_ATTR__ATIME; "atime"
// means the kernel's default, relatime.
constexpr TreeWord tree_words[] = {
    {"ro", MOUNT_ATTR_RDONLY, true},
    {"rw", MOUNT_ATTR_RDONLY, false},
    {"nosuid", MOUNT_ATTR_NOSUID, true},
    {"suid", MOUNT_ATTR_NOSUID, false},
    {"nodev", MOUNT_ATTR_NODEV, true},
    {"dev", MOUNT_ATTR_NODEV, false},
    {"noexec", MOUNT_ATTR_NOEXEC, true},
    {"exec", MOUNT_ATTR_NOEXEC, false},
    {"nodiratime", MOUNT_ATTR_NODIRATIME, true},
    {"diratime", MOUNT_ATTR_NODIRATIME, false},
    {"nosymfollow", MOUNT_ATTR_NOSYMFOLLOW, true},
    {"symfollow", MOUNT_ATTR_NOSYMFOLLOW, false},
    {"noatime", MOUNT_ATTR_NOATIME, true},
    {"atime", MOUNT_ATTR_RELATIME, true},
    {"relatime", MOUNT_ATTR_RELATIME, true},
    {"strictatime", MOUNT_ATTR_STRICTATIME, true},
};

// Compares whole values, since relatime is 0 and no bit test could find it.
bool is_atime_value(unsigned attribute) {
  return attribute == MOUNT_ATTR_NOATIME || attribute == MOUNT_ATTR_RELATIME ||
         attribute == MOUNT_ATTR_STRICTATIME;
}

}  // namespace

bool take_tree_attribute_word(std::string_view item, TreeAttributes& into) {
  // The <= also turns away a bare "=recursive" and keeps the size subtraction from wrapping.
  if (item.size() <= RECURSIVE_SUFFIX.size() ||
      item.substr(item.size() - RECURSIVE_SUFFIX.size()) != RECURSIVE_SUFFIX)
    return false;
  std::string_view word = item.substr(0, item.size() - RECURSIVE_SUFFIX.size());
  for (const TreeWord& row : tree_words) {
    if (row.word != word) continue;
    if (is_atime_value(row.attribute)) {
      // MOUNT_ATTR_RELATIME is 0: the access-time value is chosen by
      // clearing the whole field and setting the one value.
      into.set = (into.set & ~MOUNT_ATTR__ATIME) | row.attribute;
      // mount_setattr refuses an access-time value unless the whole field is in the clear mask.
      into.clear |= MOUNT_ATTR__ATIME;
    } else if (row.sets) {
      into.set |= row.attribute;
      into.clear &= ~row.attribute;
    } else {
      into.clear |= row.attribute;
      // Each bit stays in one mask only: "ro=recursive" then "rw=recursive" leaves
      // MOUNT_ATTR_RDONLY in clear alone.
      into.set &= ~row.attribute;
    }
    // Must be tested before the append below, since an empty `written` is what marks the first
    // word.
    if (into.written.empty()) {
      into.first = std::string(item);
    } else {
      into.written += ',';
    }
    into.written += item;
    return true;
  }
  return false;
}

}  // namespace tarnwick
