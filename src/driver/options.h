// SPDX-License-Identifier: MIT
// Mount option strings: keywords become MountFlags bits, value options steer
// the loop and CD-ROM steps, and everything else is kept as the extra
// options that go to the kernel as the mount's data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/fstab_only.h"
#include "driver/propagation.h"
#include "driver/settings.h"
#include "driver/tree_attributes.h"

namespace tarnwick {

// The value options of one option string, absent unless given.
struct ValueOptions {
  std::optional<std::string> loop;        // "loop=": the loop device
  std::optional<std::string> vfs;         // "vfs=": type on top of the loop device
  std::optional<std::string> offset;      // "offset=": offset into the backing file
  std::optional<std::string> encryption;  // "encryption="
  std::optional<std::string> keygen;      // "keygen=": key-generator program
  std::optional<std::string> speed;       // "speed=": CD-ROM speed
  std::optional<std::string> sizelimit;   // "sizelimit=": bytes of the backing file shown
};

// One parsed option string.
struct ParsedOptions {
  MountFlags flags = 0;
  // Every item that is neither a keyword nor a value option, joined by
  // commas, uid=/gid= names turned into numbers; absent when the options
  // were absent.
  std::optional<std::string> extra;
  ValueOptions values;
  // nofail, x-/X- items, comment= and X-mount.mkdir: never kernel data.
  FstabOnlyOptions fstab_only;
  // The propagation words in the order given, kept out of `flags`.
  std::vector<PropagationChange> propagation;
  // The "=recursive" words, kept out of `flags`: they are for every mount
  // of the tree.
  TreeAttributes tree;
};

// Parses `options` (absent allowed); later items win. -r, -w and the
// --bind-like kind flags of `settings` are applied after every item; -r
// and -w also take "ro=recursive" and "rw=recursive" out of the tree's
// attributes.
ParsedOptions parse_mount_options(const std::optional<std::string>& options,
                                  const CommandSettings& settings);

// The option string for /etc/mtab or a helper program: "ro"/"rw" (as the
// top mount ends up: an "ro=recursive" or "rw=recursive" decides), the
// keywords of `options.flags`, the recorded value options (with
// `loop_device`, when given, as the "loop=" value: the device actually
// used), the extra options, the "=recursive" words as written, the "x-"
// annotations and ",user=<name>".
std::string rebuild_option_string(const ParsedOptions& options,
                                  const std::optional<std::string>& loop_device,
                                  const std::optional<std::string>& user_name);

// Replaces the first "uid=useruid" and "gid=usergid" with the caller's real
// uid and gid.
std::optional<std::string> substitute_user_ids(const std::optional<std::string>& options);

// The option words the command itself takes: its keywords and propagation
// words, and the names of its value options with their "=" (for telling a
// slip of the pen from an option meant for the kernel).
std::vector<std::string_view> command_option_words();

// True when the first "noauto" in `options` is a whole option.
bool has_noauto(const std::optional<std::string>& options);

}  // namespace tarnwick
