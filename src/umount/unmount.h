// SPDX-License-Identifier: MIT
// One unmount: the record it concerns, the rules for a caller who is not
// root, the helper program or the kernel call, the read-only fallback of a
// busy mount, and what follows a success (the record removed, loop devices
// released, the NFS server told).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "loop/loop_device.h"
#include "nfs/nfs_unmount.h"
#include "support/helper_program.h"
#include "support/mount_call.h"
#include "tables/mount_chain.h"
#include "tables/mount_table.h"
#include "tables/record_identity.h"
#include "tables/side_table.h"

namespace tarnwick {

// What the command line asks of every unmount of one run. Filled once by
// the command-line parse, read-only afterwards.
struct UnmountSettings {
  int verbose = 0;            // each -v adds one
  bool force = false;         // -f: MNT_FORCE
  bool lazy = false;          // -l: MNT_DETACH
  bool nomtab = false;        // -n: never write /etc/mtab
  bool read_only = false;     // -r: a busy mount is remounted read-only
  bool release_loop = false;  // -d: a loop device as the spec is released too
  bool restricted = false;    // the real user ID is not the effective one
  bool use_helpers = true;    // -i clears: may run /sbin/umount.<type>
  bool no_canonicalize = false;  // -c: the operands taken as given
  bool fake = false;             // --fake: everything but the kernel call
  bool quiet = false;            // -q: no "not mounted" report
};

// The unmount helpers' path without the type.
inline constexpr const char* UNMOUNT_HELPER_PREFIX = "/sbin/umount.";

// What the unmounts of one run share: the settings, the table the operands
// are looked up in, and the calls that reach outside (passed in, so that
// tests can play the table, the kernel, the loop driver and the NFS
// server).
struct UnmountRun {
  explicit UnmountRun(const UnmountSettings& command_settings);
  // The default table seam refers to this run's own tables.
  UnmountRun(const UnmountRun&) = delete;
  UnmountRun& operator=(const UnmountRun&) = delete;

  const UnmountSettings& settings;
  // The tables this run reads (and the facts about /etc/mtab it found).
  MountTables tables;
  // unmount_image(tables): /etc/mtab, or the kernel's list, read once.
  std::function<TableImage&()> table;
  // umount2(2): 0, or -1 with errno.
  KernelUnmount kernel_unmount;
  // mount(2) with MS_REMOUNT|MS_RDONLY and no data: 0, or -1 with errno.
  std::function<int(const std::string& spec, const std::string& node)> remount_read_only;
  // What identifies the record's mount and loop binding beyond its words
  // (nothing by default: the line format has no room for it).
  std::function<RecordIdentity(const MountEntry& record)> recorded_identity;
  // The loop bindings of a record, looked at before the unmount and
  // released after it (look_at_loop_binding, release_loop_binding).
  std::function<std::optional<LoopBinding>(const std::string& device)> look_at_loop;
  std::function<LoopRelease(LoopBinding& binding)> release_loop;
  // The UMNT notice: absent once a server answered, else why not.
  std::function<std::optional<std::string>(const NfsUnmountNotice& notice)> tell_server;
  HelperPrograms helpers{UNMOUNT_HELPER_PREFIX};
  // Whether our own table, tables.side, is read (and, without -n,
  // written): where /etc/mtab is a symbolic link (mtab_is_symlink). Where
  // it has a line for the mount on the node, the line's mount ID and loop
  // backing file are the identity the mount is held to.
  std::function<bool()> side_table_in_use;
};

// How one unmount ended: the exit status bits it contributes (0;
// EXIT_FAIL when it failed; EXIT_USAGE for a refusal; EXIT_FILEIO added
// when the table could not be updated; a helper program's status), and
// whether the mount is gone (or, with -r, remounted read-only).
struct UnmountResult {
  int status = 0;
  bool unmounted = false;
  // The record no longer stands for a mount: unmounted, or found stale.
  bool record_gone = false;
};

// Unmounts what the command-line operand names: the last record of
// run.table() whose node, else whose spec, is the canonical operand.
// Without a record root still asks the kernel to unmount the operand; a
// caller who is not root gets "umount: %s is not mounted (according to
// mtab)" and EXIT_USAGE.
UnmountResult unmount_operand(UnmountRun& run, const std::string& operand);

// -R: unmounts the tree whose top is the mount on the operand (or on the
// node of the record whose spec the operand is), every mount below it
// first, deepest first as the kernel's mountinfo has them; each record goes
// as its mount goes. Stops at the first unmount that fails, after its
// report. EXIT_FAIL after "umount: %s: not mounted" when nothing is mounted
// there.
UnmountResult unmount_tree(UnmountRun& run, const std::string& operand);

// -A: unmounts every mount of the file system the operand names (a device,
// or a mount point of it) in this namespace, the last made first, each
// with its record; the statuses ORed. EXIT_FAIL after "umount: %s: not
// mounted" when it has none.
UnmountResult unmount_all_targets(UnmountRun& run, const std::string& operand);

// Unmounts the mount that entry `index` of run.table() stands for; once the
// mount is gone, or the record found stale, the entry leaves the table in
// memory too.
UnmountResult unmount_record(UnmountRun& run, std::size_t index);

// `options` with "ro" in the place of "rw", as the record of a mount
// remounted read-only: the first item, whatever the record had there.
std::string read_only_options(const std::string& options);

}  // namespace tarnwick
