// SPDX-License-Identifier: MIT
// The -t type lists and -O option lists that restrict listing and mount-all.
// Items are comma-separated and match only as a whole, case-sensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// A leading "no" negates the whole type list ("nonfs,smbfs": all but nfs and
// smbfs); an item "no<type>" always refuses. "swap" never matches; an absent
// list matches every other type.
bool type_list_matches(std::string_view type, std::optional<std::string_view> list);

// True when the option string holds `item` as a whole option, or, for an item
// "no<option>", when it does not hold <option>.
bool option_matches(std::string_view options, std::string_view item);

// True when every non-empty item of the list holds (absent list: true).
bool option_list_matches(std::string_view options, std::optional<std::string_view> list);

// Whether an entry takes part in mount -a or umount -a: its type is
// admitted by the -t list and its options hold every item of the -O list
// (an absent list restricts nothing).
bool entry_selected(std::string_view type, std::string_view options,
                    const std::optional<std::string>& type_list,
                    const std::optional<std::string>& test_options);

}  // namespace tarnwick
