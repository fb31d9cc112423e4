// The mount option parser and the option string rebuilt from what it found,
// as fstab lines and -o arguments of ordinary users reach them.
//
// The first byte sets -r, -w and the --bind-like kind flags; the rest is the
// option string (none at all when the input is empty). Checked besides the
// sanitizers: the rebuilt string parses back to the same flags (less "loop",
// which is never recorded, and with the bits that "user", "users" and
// "owner" force set again), the same value options (less "vfs=", never
// recorded) and the same extra options; has_noauto finds "noauto" only
// where it is a whole item.
#include <sys/mount.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/options.h"
#include "fuzz_input.h"
#include "support/settings.h"
#include "support/text.h"

namespace {

using namespace tarnwick;
using fuzz::check;

struct Values {
  std::optional<std::string> loop, vfs, offset, encryption, keygen, speed;
  bool operator==(const Values&) const = default;
};

Values recorded_values() {
  return {val_loop, val_vfs, val_offset, val_encryption, val_keygen, val_speed};
}

// The bits the rebuilt string brings back when parsed again.
MountFlags flags_after_rebuild(MountFlags flags) {
  MountFlags again = flags & ~OPT_LOOP;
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

  // The process-wide settings the parse reads, set afresh for every input.
  readonly = choice & 1;
  readwrite = (choice >> 1) & 1;
  kind_flags = 0;
  if (choice & 4) kind_flags |= MS_BIND;
  if (choice & 8) kind_flags |= MS_MOVE;
  if (choice & 16) kind_flags |= MS_REMOUNT;
  std::optional<std::string> user_name;
  if (choice & 32) user_name = "fuzzer";

  std::optional<std::string> extra;
  MountFlags flags = parse_mount_options(options, extra);
  check(extra.has_value() == options.has_value());
  check((flags & kind_flags) == kind_flags);
  if (readonly && !readwrite) check(flags & MS_RDONLY);
  if (readwrite) check(!(flags & MS_RDONLY));
  Values values = recorded_values();

  std::string rebuilt = rebuild_option_string(flags, extra, user_name);
  check(starts_with(rebuilt, (flags & MS_RDONLY) ? "ro" : "rw"));

  std::optional<std::string> extra_again;
  MountFlags flags_again = parse_mount_options(rebuilt, extra_again);
  check(flags_again == flags_after_rebuild(flags));
  Values expected = values;
  expected.vfs.reset();
  check(recorded_values() == expected);
  std::string expected_extra = extra.value_or("");
  if (user_name) {
    if (!expected_extra.empty()) expected_extra += ',';
    expected_extra += "user=" + *user_name;
  }
  check(extra_again == expected_extra);

  if (has_noauto(options)) {
    bool whole_item = false;
    for_each_item(*options, ',', [&](std::string_view item) { whole_item |= item == "noauto"; });
    check(whole_item);
  }
  std::optional<std::string> substituted = substitute_user_ids(options);
  check(substituted.has_value() == options.has_value());

  readonly = readwrite = 0;
  kind_flags = 0;
  return 0;
}
