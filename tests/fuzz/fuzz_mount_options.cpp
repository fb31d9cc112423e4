// SPDX-License-Identifier: MIT
// The mount option parser and the option string rebuilt from what it found,
// as fstab lines and -o arguments of ordinary users reach them.
//
// The first byte sets -r, -w and the --bind-like kind flags; the rest is the
// option string (none at all when the input is empty). Checked besides the
// sanitizers: the rebuilt string parses back to the same flags (less "loop"
// and "silent", which are never recorded, and with the bits that "user",
// "users" and "owner" force set again), the same value options (less "vfs=",
// never recorded), the same extra options and "x-" annotations, and none of
// the options that are never recorded (propagation words, nofail,
// X-mount.mkdir and the other X-mount options), the same "=recursive" words;
// has_noauto finds "noauto" only where it is a whole item.
#include <sys/mount.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/options.h"
#include "fuzz_input.h"
#include "support/text.h"

namespace {

using namespace tarnwick;
using fuzz::check;

bool same_values(const ValueOptions& a, const ValueOptions& b) {
  return a.loop == b.loop && a.vfs == b.vfs && a.offset == b.offset &&
         a.encryption == b.encryption && a.keygen == b.keygen && a.speed == b.speed;
}

// The bits the rebuilt string brings back when parsed again.
MountFlags flags_after_rebuild(MountFlags flags) {
  MountFlags again = flags & ~(OPT_LOOP | MS_SILENT);
  if (flags & (OPT_USER | OPT_USERS)) again |= MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (flags & OPT_OWNER) again |= MS_NOSUID | MS_NODEV;
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::uint8_t choice = input.byte();
  std::optional<std::string> options;
  if (size > 0) options = input.rest();

  // The settings the parse reads, from the input's first byte.
  CommandSettings settings;
  settings.readonly = (choice & 1) != 0;
  settings.readwrite = ((choice >> 1) & 1) != 0;
  if (choice & 4) settings.kind_flags |= MS_BIND;
  if (choice & 8) settings.kind_flags |= MS_MOVE;
  if (choice & 16) settings.kind_flags |= MS_REMOUNT;
  std::optional<std::string> user_name;
  if (choice & 32) user_name = "fuzzer";

  ParsedOptions parsed = parse_mount_options(options, settings);
  MountFlags flags = parsed.flags;
  check(parsed.extra.has_value() == options.has_value());
  check((flags & settings.kind_flags) == settings.kind_flags);
  if (settings.readonly && !settings.readwrite) check(flags & MS_RDONLY);
  if (settings.readwrite) check(!(flags & MS_RDONLY));

  std::string rebuilt = rebuild_option_string(parsed, std::nullopt, user_name);
  // The first word is the top mount's state: an "=recursive" word for the
  // whole tree is applied last and decides.
  bool read_only = (flags & MS_RDONLY) != 0;
  if (parsed.tree.set & MOUNT_ATTR_RDONLY) read_only = true;
  if (parsed.tree.clear & MOUNT_ATTR_RDONLY) read_only = false;
  check(starts_with(rebuilt, read_only ? "ro" : "rw"));

  // Parsed as the command would parse it again, with the same settings.
  ParsedOptions again = parse_mount_options(rebuilt, settings);
  MountFlags expected_flags = flags_after_rebuild(flags);
  if (!settings.readonly && !settings.readwrite)
    expected_flags = read_only ? expected_flags | MS_RDONLY : expected_flags & ~MS_RDONLY;
  check(again.flags == expected_flags);
  check(again.tree.written == parsed.tree.written && again.tree.set == parsed.tree.set &&
        again.tree.clear == parsed.tree.clear);
  ValueOptions expected = parsed.values;
  expected.vfs.reset();
  check(same_values(again.values, expected));
  const std::optional<std::string>& extra = parsed.extra;
  const std::optional<std::string>& extra_again = again.extra;
  std::string expected_extra = extra.value_or("");
  if (user_name) {
    if (!expected_extra.empty()) expected_extra += ',';
    expected_extra += "user=" + *user_name;
  }
  check(extra_again == expected_extra);
  check(again.fstab_only.annotations == parsed.fstab_only.annotations);
  // x-mount.mkdir is an annotation too, and brings its mkdir back.
  bool old_mkdir = parsed.fstab_only.annotations.find("x-mount.mkdir") != std::string::npos;
  check(again.propagation.empty() && !again.fstab_only.nofail &&
        (old_mkdir || !again.fstab_only.mkdir));
  check(again.fstab_only.idmap.empty() && !again.fstab_only.owner && !again.fstab_only.group &&
        !again.fstab_only.mode && !again.fstab_only.subdir);

  if (has_noauto(options)) {
    bool whole_item = false;
    for_each_item(*options, ',', [&](std::string_view item) { whole_item |= item == "noauto"; });
    check(whole_item);
  }
  std::optional<std::string> substituted = substitute_user_ids(options);
  check(substituted.has_value() == options.has_value());
  return 0;
}
