// SPDX-License-Identifier: MIT
// The side of umount that reads what a record says: the /etc/mtab line, the
// values its options carry (user=, loop=, addr=, mountproto=, mountvers=,
// mountport=), the NFS notice built from them, the read-only options of a
// busy remount, the rights of a caller who is not root, and the kernel's
// mountinfo line the record is held to.
//
// Input: a table line, a newline, a mountinfo line, a newline, the caller's
// name. Checked besides the sanitizers: a value read is the text of an
// item of the options; a notice is only for an "nfs" record with a
// host:dir spec and names the dir after the first ':'; the read-only
// options begin with "ro", hold no "rw" and stay as they are read again; a
// record "user" lets only the user it names unmount it; a mount found is
// never the recorded one when a noted mount ID differs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "nfs/nfs_unmount.h"
#include "support/text.h"
#include "tables/mount_info.h"
#include "tables/mount_table.h"
#include "umount/unmount.h"
#include "umount/user_unmount.h"

namespace {

using tarnwick::fuzz::check;

bool is_item(std::string_view options, std::string_view wanted) {
  bool found = false;
  tarnwick::for_each_item(options, ',', [&](std::string_view item) { found |= item == wanted; });
  return found;
}

bool owns_nothing(const std::string&) { return false; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnwick::fuzz::mute_program_messages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  fuzz::Input input(data, size);
  std::string line = input.field('\n');
  std::string info_line = input.field('\n');
  std::string caller = input.rest();

  MountEntry record;
  if (parse_table_line(line, record) != TableLine::entry) record = MountEntry{line, line, "", line};

  for (std::string_view name : {"user", "loop", "addr", "mountproto", "mountvers", "mountport"}) {
    if (std::optional<std::string> value = option_value(record.opts, name))
      check(is_item(record.opts, std::string(name) + "=" + *value));
  }

  if (std::optional<NfsUnmountNotice> notice =
          nfs_unmount_notice(record.type, record.spec, record.opts)) {
    check(record.type == "nfs");
    std::size_t colon = record.spec.find(':');
    check(colon != std::string::npos && notice->dir == record.spec.substr(colon + 1));
    check(!notice->versions.empty());
    check(notice->protocol == IPPROTO_UDP || notice->protocol == IPPROTO_TCP);
  }

  std::string read_only = read_only_options(record.opts);
  check(read_only == "ro" || read_only.rfind("ro,", 0) == 0);
  check(!is_item(read_only, "rw"));
  check(read_only_options(read_only) == read_only);

  MountEntry entry{record.spec, record.node, record.type, "user", 0, 0};
  UnmountPermission permission =
      unmount_permission(&entry, record, caller, owns_nothing);
  if (permission.right == UnmountRight::allowed) check(option_value(record.opts, "user") == caller);
  check(unmount_permission(nullptr, record, caller, owns_nothing).right == UnmountRight::only_root);

  if (std::optional<MountInfo> info = parse_mount_info_line(info_line)) {
    check(!info->root.empty() && !info->point.empty() && !info->type.empty() &&
          !info->source.empty());
    FoundMount found{info->mount_id, {info->device, 1}, info->type, info->source};
    RecordIdentity identity;
    auto look = [&](const std::string& path) -> std::optional<struct stat> {
      if (path != info->point) return std::nullopt;
      struct stat seen {};
      seen.st_mode = S_IFBLK;
      seen.st_rdev = info->device;
      return seen;
    };
    found_mount_is_recorded(found, record, identity, look);
    identity.mount_id = info->mount_id + 1;
    check(!found_mount_is_recorded(found, record, identity, look));
  }
  return 0;
}
