// SPDX-License-Identifier: MIT
// The ID mapping of an idmapped mount (X-mount.idmap, --map-users,
// --map-groups): a user namespace named by a path, or a list of ranges
// from which the command makes a short-lived user namespace of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/handles.h"

namespace tarnwick {

// One range: the IDs `inner`..`inner+count-1` as the file system stores
// them appear through the mount as `outer`..`outer+count-1`.
struct IdRange {
  bool users = true;
  bool groups = true;
  std::uint32_t inner = 0;
  std::uint32_t outer = 0;
  std::uint32_t count = 0;
};

// The value of X-mount.idmap: a path (it starts with "/") or ranges.
struct IdMap {
  std::string user_namespace_path;  // empty for a list
  std::vector<IdRange> ranges;
};

// The kernel takes at most this many lines in a uid_map or gid_map.
inline constexpr std::size_t MAX_ID_RANGES = 340;

// One range "[u:|g:|b:]INNER:OUTER:COUNT" (no type: both users and groups):
// absent when it is not three decimal numbers that fit 32 bits, a count of
// 0, or a range that runs past the last ID.
std::optional<IdRange> parse_id_range(std::string_view text);

// The value `text` of one X-mount.idmap taken into `map`: a path replaces
// whatever was there; ranges (separated by blanks) are added to the ranges
// given before, or replace a path. False, `map` unchanged, when a range is
// malformed, the text is empty or the ranges would be more than
// MAX_ID_RANGES.
bool add_id_map(std::string_view text, IdMap& map);

// The uid_map (users) or gid_map (groups) text of `ranges`: one
// "INNER OUTER COUNT" line per range of that kind.
std::string id_map_text(const std::vector<IdRange>& ranges, bool users);

// A descriptor of the user namespace `map` stands for: the path opened, or
// a new namespace with the list's mapping (IDs of a kind no range names
// stay unmapped, shown as the overflow ID), made by a child that ends at
// once; the namespace lives as long as the descriptor. Invalid with errno
// set on failure, EINVAL when the path names anything but a user
// namespace.
UniqueFd open_user_namespace(const IdMap& map);

}  // namespace tarnwick
