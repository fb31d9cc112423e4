// SPDX-License-Identifier: MIT
// One mount attempt: options, user-mount rules, CD-ROM speed, loop device,
// helper program, NFS preparation, type choice, the kernel call and the
// /etc/mtab record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "driver/helpers.h"
#include "driver/options.h"
#include "driver/outcome.h"
#include "nfs/mount_client.h"
#include "support/handles.h"
#include "support/mount_call.h"
#include "support/settings.h"

namespace tarnwick {

// What the mounts of one run share: the settings, the kernel's mount and
// unmount calls (passed in, so that tests can play the kernel), what NFS
// mounts carry from one to the next, and the count of mounts the kernel
// made (mount-all reports partial success by it). Children made by fork
// take a copy.
struct MountRun {
  explicit MountRun(const CommandSettings& command_settings);

  // canonical_path of `path`, looked up once per run: mount-all compares
  // an entry's names with the table and then records them. Only names that
  // could be canonicalised are kept (a missing one may be made meanwhile).
  std::string canonical(const std::string& path);

  const CommandSettings& settings;
  KernelMount kernel_mount;  // the context calls or mount(2) (driver/kernel_call.h)
  KernelUnmount kernel_unmount;  // umount2(2)
  NfsSession nfs;
  HelperPrograms helpers{MOUNT_HELPER_PREFIX};
  int mounts_done = 0;
  // The running kernel's release code (uname(2)); tests play other kernels.
  std::function<std::int32_t()> kernel_release;

  // kernel_release, asked once per run (before any background child).
  std::int32_t release();

 private:
  std::optional<std::int32_t> release_code_;
  std::unordered_map<std::string, std::string> canonical_names_;
};

// The arguments of an attempt, kept for the read-only retry.
struct AttemptRequest {
  std::string spec;
  std::string node;
  std::optional<std::string> type;
  std::optional<std::string> options;
  int freq = 0;
  int passno = 0;
  bool in_background = false;
  // NFS on a kernel that reads text options: the version offered and the
  // server address tried, as indexes into the attempt's plan.
  std::size_t nfs_version = 0;
  std::size_t nfs_address = 0;
};

// The loop device of one attempt. `file` is the spec as it was before the
// loop step; `device` is absent when none was chosen (always so under -f
// without "loop="). `device_fd` holds a bound device open until the attempt
// ends: the binding releases itself when its last user closes it, and
// until the mount is made this is its only user.
struct LoopState {
  bool in_use = false;
  std::optional<std::string> device;
  std::string file;
  UniqueFd device_fd;
};

// Program-only bits never reach the kernel; these masks keep the rest.
// For the kernel call: without OPT_NOAUTO, OPT_USERS, OPT_USER, OPT_NETDEV
// and OPT_LOOP. For the /etc/mtab record: without MS_REMOUNT, OPT_NOAUTO,
// OPT_USERS and OPT_USER.
inline constexpr MountFlags KERNEL_FLAGS_MASK = 0x1ffcffff;
inline constexpr MountFlags RECORD_FLAGS_MASK = 0x1fffffdf;

// mounted (kernel, helper or -f; or skipped by "nofail" for a device that
// is not there), failed after reporting (EXIT_FAIL, also when a bind's
// flags or a propagation word were refused and the new mount taken away
// again; EXIT_USAGE for a propagation word or X-mount.mkdir of a caller who
// is not root; 2 when no loop device was free; a helper program's status;
// the NFS preparation's failure), retry_read_only (from the diagnosis),
// retry_in_background (from the NFS preparation, or a bg mount whose server
// did not answer), retry_nfs_version and retry_nfs_address (the kernel
// said the server does not offer the version, or refused the connection,
// and another is left to try), or end_program.
// `ro_retry` is true only for the read-only retry.
MountOutcome mount_attempt(MountRun& run, const AttemptRequest& request, bool ro_retry);

// The loop step: decides from the options and "lo@<device>" types whether a
// loop device is needed, binds the spec to it and makes it the spec. Absent
// when the attempt goes on (with or without a loop device); otherwise the
// outcome: failed with 2 when none was free, with EXIT_FAIL when the
// binding failed, or end_program (memory not lockable, key generator).
std::optional<MountOutcome> setup_loop_for_mount(const CommandSettings& settings,
                                                 std::string& spec,
                                                 std::optional<std::string>& type,
                                                 ParsedOptions& options, LoopState& loop);

// Mounts `call` (spec, node, flags, data) with the given type,
// "auto"/absent meaning guessed or tried, a comma list meaning each in turn.
// 0 mounted; -1 the kernel refused (errno set, call.kernel_messages what the
// kernel said of the last refusal); 1 the device holds swap space or the
// trial found nothing to try; otherwise the trial's result. `type` comes
// back as the type that was used, "guess" after a failed trial, or absent.
int mount_by_type(const MountRun& run, MountCall& call, std::optional<std::string>& type);

// Prints (with -v) and records a successful mount in /etc/mtab: appended,
// or for a remount the options of the existing entry replaced. A record
// that cannot be appended is reported and changes nothing; absent then, and
// on success. end_program (EXIT_FILEIO) when the table could not be locked
// or a rewrite could not be written: the mount stays.
std::optional<MountOutcome> record_mount(MountRun& run, const std::string& spec,
                                         const std::string& node,
                                         const std::string& type, const std::string& options,
                                         MountFlags flags, int freq, int passno);

}  // namespace tarnwick
