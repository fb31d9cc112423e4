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
#include "driver/mount_steps.h"
#include "driver/options.h"
#include "driver/outcome.h"
#include "driver/settings.h"
#include "driver/user_mount.h"
#include "loop/loop_device.h"
#include "loop/loop_ioctl.h"
#include "nfs/kernel_release.h"
#include "nfs/mount_client.h"
#include "nfs/nfs_mount.h"
#include "nfs/text_mount.h"
#include "support/handles.h"
#include "support/mount_call.h"
#include "tables/mount_chain.h"

namespace tarnwick {

// What the mounts of one run share: the settings, the tables it reads, the
// kernel's mount and
// unmount calls and the loop driver (passed in, so that tests can play the
// kernel), what NFS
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
  MountTables tables;
  KernelMount kernel_mount;  // the context calls or mount(2) (driver/kernel_call.h)
  KernelUnmount kernel_unmount;  // umount2(2)
  LoopIoctl loop_ioctl = kernel_loop_ioctl;  // ioctl(2) on loop devices
  NfsSession nfs;
  HelperPrograms helpers{MOUNT_HELPER_PREFIX};
  int mounts_done = 0;
  UnameCall uname = ::uname;  // uname(2): tests play other kernels' releases

  // The running kernel's release code as `uname` tells it, asked once per
  // run (so before any background child).
  std::int32_t release();

 private:
  std::optional<std::int32_t> release_code_;
  std::unordered_map<std::string, std::string> canonical_names_;
};

// The arguments of an attempt, kept for its retries.
struct AttemptRequest {
  std::string spec;
  std::string node;
  std::optional<std::string> type;
  std::optional<std::string> options;
  int freq = 0;
  int passno = 0;
  bool in_background = false;
  // The NFS mount record version to prepare (0: the one the running kernel
  // reads); the fallback to the older record asks for 3.
  int nfs_record_version = 0;
  // NFS on a kernel that reads text options: the version offered and the
  // server address tried, as indexes into the attempt's plan.
  std::size_t nfs_version = 0;
  std::size_t nfs_address = 0;
};

// The loop device of one attempt. `file` is the spec as it was before the
// loop step; `device` is absent when none was chosen (always so under -f
// without "loop="). `device_fd` holds a bound device open until the attempt
// ends: the binding releases itself when its last user closes it, and
// until the mount is made this is its only user. `bound`: the attempt
// bound it and has not let it go again.
struct LoopState {
  bool in_use = false;
  bool bound = false;
  // `device` was picked from the free ones, not named by loop=.
  bool any_free_device = false;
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

// One mount attempt: the state its steps share, from the request's options
// to the record, and the steps in the order mount_attempt takes them. Each
// step answers absent when the attempt goes on, or the outcome it ends
// with; the last one always ends it.
class Attempt {
 public:
  Attempt(MountRun& run, const AttemptRequest& request, bool ro_retry);
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // "noauto" keeps an entry out of mount-all, silently: mounted(false).
  std::optional<MountOutcome> skip_noauto();
  // The rules for a caller who is not root (user_mount.h), and the words
  // only root may use (propagation, X-mount.mkdir).
  std::optional<MountOutcome> check_caller();
  // The options the new mount calls serve (driver/mount_steps.h): checked,
  // and the user namespace of an idmapped mount made ready; failed with
  // EXIT_USAGE (a caller who is not root, a bad name, mode or map) or
  // EXIT_FAIL (no user namespace).
  std::optional<MountOutcome> prepare_steps();
  // "nofail" for a device that is not there (mounted(false)), then
  // X-mount.mkdir.
  std::optional<MountOutcome> check_device_and_mount_point();
  // For a caller who is not root, the mount point (and a bind's source)
  // pinned: end_program(EXIT_USAGE) when they cannot be; failed(EXIT_FAIL)
  // when the mount point is a mount already.
  std::optional<MountOutcome> pin_for_caller();
  // "speed=": end_program(EXIT_FAIL) when the drive's speed cannot be set.
  std::optional<MountOutcome> set_speed();
  // The loop steps (not for a remount). The first decides from the options
  // and "lo@<device>" types whether a loop device is needed and which:
  // failed with 2 when none was free, with EXIT_FAIL when a caller who is
  // not root may not read the file. The second binds the spec to it (not
  // under -f) and makes the device the spec: failed(EXIT_FAIL) when the
  // binding failed, or end_program (memory not lockable, key generator).
  std::optional<MountOutcome> choose_loop_device();
  std::optional<MountOutcome> bind_loop_device();
  // /sbin/mount.<type>: mounted(false) when it succeeded, else failed with
  // its status (the loop binding let go).
  std::optional<MountOutcome> run_helper();
  // The NFS preparation, for the types "nfs" and "nfs4" (not under -f): on
  // a kernel before 2.6.23 the binary record, else the option text of this
  // attempt's version and server address; retry_in_background, or
  // failed(EXIT_FAIL) after the preparation said why (the loop binding let
  // go either way). `options.extra` becomes what the mount records.
  std::optional<MountOutcome> prepare_network_mount();
  // The kernel call, a bind's flags and the propagation words, then the
  // record: mounted, or what the failure comes to (the diagnosis; the
  // older NFS record asked for with retry_nfs_record; the next NFS address
  // or version with retry_nfs_address and retry_nfs_version; a bg mount
  // whose server did not answer with retry_in_background;
  // failed(EXIT_FAIL) for refused follow-up calls; end_program when the
  // record could not be written).
  MountOutcome mount_and_record();

 private:
  // Lets the attempt's loop binding go (once): a mount that failed must not
  // leave its backing file bound.
  void release_loop();
  std::optional<MountOutcome> open_backing_file();
  MountOutcome record();
  MountOutcome failure(MountCall& call, int result, bool bind_flags_refused,
                       int propagation_refusal);
  std::optional<MountOutcome> prepare_text_mount();
  std::optional<MountOutcome> next_nfs_try(const MountCall& call, int error_number) const;

  MountRun& run_;
  const CommandSettings& settings_;
  const AttemptRequest& request_;
  const bool ro_retry_;
  std::string spec_;  // the request's, then the loop device
  std::optional<std::string> type_;
  ParsedOptions options_;
  std::optional<std::string> user_name_;  // a "user" mount's caller
  PinnedMount pinned_;
  LoopState loop_;
  PreparedSteps steps_;
  std::optional<BackingFile> backing_;  // opened as a caller who is not root
  PreparedNfsMount prepared_;
  int record_version_;
  // The text path: what is offered in turn, and this attempt's option text
  // and version.
  std::optional<NfsTextPlan> text_plan_;
  std::string text_;
  NfsVersion text_version_;
  const void* data_ = nullptr;  // what the kernel call gets as its data
};

// mounted (kernel, helper or -f; or skipped by "nofail" for a device that
// is not there), failed after reporting (EXIT_FAIL, also when a bind's
// flags or a propagation word were refused and the new mount taken away
// again, or a step of the new mount calls refused with nothing attached;
// EXIT_USAGE for a propagation word, X-mount.mkdir or another root-only
// X-mount option of a caller who is not root; 2 when no loop device was free; a helper program's status;
// the NFS preparation's failure), retry_read_only (from the diagnosis),
// retry_in_background (from the NFS preparation, or a bg mount whose server
// did not answer), retry_nfs_record (the kernel refused the newer NFS
// record), retry_nfs_address and retry_nfs_version (the server refused the
// connection, or does not offer the version, and another is left to try),
// or end_program. `ro_retry` is true
// only for the read-only retry.
MountOutcome mount_attempt(MountRun& run, const AttemptRequest& request, bool ro_retry);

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

// Whether the mounts of this run go into our side table: where /etc/mtab is
// a symbolic link to the kernel's table, and not with -n.
bool side_table_kept(MountRun& run);

}  // namespace tarnwick
