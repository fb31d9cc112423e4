// One mount attempt: options, user-mount rules, CD-ROM speed, loop device,
// helper program, NFS preparation, type choice, the kernel call and the
// /etc/mtab record.
#pragma once

#include <optional>
#include <string>

#include "support/handles.h"
#include "support/mount_call.h"
#include "support/settings.h"

namespace tarnwick {

// The arguments of an attempt, kept for the read-only retry.
struct AttemptRequest {
  std::string spec;
  std::string node;
  std::optional<std::string> type;
  std::optional<std::string> options;
  int freq = 0;
  int passno = 0;
  int in_background = 0;
};

// The loop device of one attempt. `file` is the spec as it was before the
// loop step; `device` is absent when none was chosen (always so under -f
// without "loop=").
struct LoopState {
  bool in_use = false;
  std::optional<std::string> device;
  std::string file;
};

// Program-only bits never reach the kernel; these masks keep the rest.
// For the kernel call: without OPT_NOAUTO, OPT_USERS, OPT_USER, OPT_NETDEV
// and OPT_LOOP. For the /etc/mtab record: without MS_REMOUNT, OPT_NOAUTO,
// OPT_USERS and OPT_USER.
inline constexpr MountFlags KERNEL_FLAGS_MASK = 0x1ffcffff;
inline constexpr MountFlags RECORD_FLAGS_MASK = 0x1fffffdf;

// 0 on success; EXIT_FAIL after reporting; 2 when no loop device was free;
// a helper program's status; or a non-zero NFS preparation result as it is
// (BACKGROUND_RETRY among them). `ro_retry` is 1 only for the read-only
// retry of the diagnosis.
int mount_attempt(const AttemptRequest& request, int ro_retry);

// The loop step: decides from the options and "lo@<device>" types whether a
// loop device is needed, binds the spec to it and makes it the spec. 0 when
// the attempt goes on (with or without a loop device); 2 when none was free;
// EXIT_FAIL when the binding failed.
int setup_loop_for_mount(std::string& spec, std::optional<std::string>& type, MountFlags& flags,
                         LoopState& loop);

// Mounts with the given type, "auto"/absent meaning guessed or tried, a
// comma list meaning each in turn. 0 mounted; -1 the kernel refused (errno
// set); 1 the device holds swap space or the trial found nothing to try;
// otherwise the trial's result. `type` comes back as the type that was
// used, "guess" after a failed trial, or absent.
int mount_by_type(const std::string& spec, const std::string& node,
                  std::optional<std::string>& type, MountFlags flags, const void* data);

// mount(2) with the MS_MGC_VAL magic in the upper half when that is empty;
// counts successes in mounts_done. 0, or -1 with errno.
int kernel_mount(MountCall& call);

// Prints (with -v) and records a successful mount in /etc/mtab: appended,
// or for a remount the options of the existing entry replaced. Failures to
// write are reported and do not change the mount's outcome.
void record_mount(const std::string& spec, const std::string& node, const std::string& type,
                  const std::string& options, MountFlags flags, int freq, int passno);

}  // namespace tarnwick
