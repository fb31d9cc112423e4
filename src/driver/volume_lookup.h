// Finding the device of a LABEL= or UUID= name for a mount.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// The devices that carry a label or a UUID: the first and, when there is
// one, the second (an ambiguous name is refused by the callers).
struct VolumeMatches {
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// Looks `name` up as a UUID (`by_uuid`; a malformed UUID text ends the
// program with "mount: bad UUID") or as a label. Unless `user_entry` holds
// (the fstab entry carries "user", "users" or "owner"), loop devices bound
// to a file that some user other than root owns are not considered: that
// user chose what the volume calls itself, and a root entry must not be
// satisfied by it.
VolumeMatches find_volume(bool by_uuid, const std::string& name, bool user_entry);

// True when the options hold "user", "users" or "owner" (the last of a
// keyword and its "no" form deciding).
bool names_user_mount(const std::optional<std::string>& options);

}  // namespace tarnwick
