// SPDX-License-Identifier: MIT
// Per-mount attributes for a whole tree: "ro=recursive", "nosuid=recursive"
// and the like set or clear an attribute on every mount of a bind's tree
// at once (mount_setattr with AT_RECURSIVE), where the plain word sets it
// on the top mount alone.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The "=recursive" words of one option string. Later words win for the
// same attribute; `written` keeps them as given, for the record.
struct TreeAttributes {
  unsigned set = 0;    // MOUNT_ATTR_* to set on every mount
  unsigned clear = 0;  // MOUNT_ATTR_* to clear (MOUNT_ATTR__ATIME when an
                       // access-time word was given)
  std::string written;  // the words joined by commas, empty when none
  std::string first;    // the first word, for messages

  bool any() const { return !written.empty(); }
};

// True when `item` is one of the words ("ro=recursive", "rw=recursive",
// "nosuid=recursive", "suid=recursive", "nodev=recursive", "dev=recursive",
// "noexec=recursive", "exec=recursive", "noatime=recursive",
// "atime=recursive", "relatime=recursive", "strictatime=recursive",
// "nodiratime=recursive", "diratime=recursive", "nosymfollow=recursive",
// "symfollow=recursive"), which is then taken into `into`; false for any
// other item.
bool take_tree_attribute_word(std::string_view item, TreeAttributes& into);

}  // namespace tarnwick
