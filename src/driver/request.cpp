// SPDX-License-Identifier: MIT
#include "driver/request.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "driver/fstab_only.h"
#include "driver/options.h"
#include "driver/proc_title.h"
#include "driver/volume_lookup.h"
#include "nfs/nfs_options.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/text.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

// Replaces a "UUID=", "LABEL=", "PARTUUID=" or "PARTLABEL=" spec by its
// device. `user_entry`: the options carry "user", "users" or "owner".
// Absent when the request goes on (with the device, or, in mount-all, with
// the literal spec of a name no device carries); mounted(false) when no
// device carries the name and the options say "nofail"; otherwise
// end_program.
std::optional<MountOutcome> resolve_volume_spec(const MountRun& run, std::string& spec,
                                                bool user_entry, bool nofail) {
  const CommandSettings& settings = run.settings;
  std::optional<VolumeSpec> volume = volume_spec(spec);
  if (!volume) return std::nullopt;
  // A caller who is not root learns which device carries a name only for
  // an entry such a caller may mount; any other is refused as it is named.
  if (settings.restricted && !user_entry) return std::nullopt;
  if (std::optional<MountOutcome> refused = refuse_malformed_volume_spec(spec)) return refused;

  VolumeMatches found = find_volume(*volume, user_entry, run.loop_ioctl);
  if (found.second) {
    if (settings.verbose)
      std::printf(_(volume_duplicate_report(volume->kind)), volume->name.c_str(),
                  found.first->c_str(), found.second->c_str());
    error(_("mount: %s duplicate - not mounted"), spec.c_str());
    return MountOutcome::end_program(EXIT_FAIL);
  }
  if (!found.first) {
    if (nofail) return skip_absent_device(settings, spec);
    // Under mount-all the literal spec goes on and fails in the attempt,
    // so that one missing volume does not stop the others.
    if (settings.mount_all) return std::nullopt;
    error("%s", _("mount: no such partition found"));
    return MountOutcome::end_program(EXIT_USAGE);
  }
  if (settings.verbose > 1)
    std::printf(_("mount: going to mount %s by %s\n"), found.first->c_str(),
                _(volume_kind_word(volume->kind)));
  spec = *found.first;
  return std::nullopt;
}

// The type that the shape of the spec implies when none was given: host:dir
// is NFS, //host/share is SMB, which today's kernels mount as cifs.
void infer_type(const CommandSettings& settings, const std::string& spec,
                std::optional<std::string>& type) {
  if (type || settings.kind_flags != 0) return;
  if (spec.find(':') != std::string::npos) {
    type = "nfs";
    if (settings.verbose)
      std::printf("%s", _("mount: no type was given - I'll assume nfs because of the colon\n"));
  } else if (starts_with(spec, "//")) {
    type = "cifs";
    if (settings.verbose)
      std::printf("%s", _("mount: no type was given - I'll assume cifs because of the // prefix\n"));
  }
}

// The minutes of background attempts a request asks for with retry=.
int retry_minutes(const std::optional<std::string>& options) {
  std::optional<std::string> retry = option_value(options.value_or(""), "retry");
  return retry ? static_cast<int>(std::strtol(retry->c_str(), nullptr, 10))
               : DEFAULT_RETRY_MINUTES;
}

// Goes on with a mount that the NFS preparation could not finish now: true
// in this process, which gets a success at once; false in the child that
// retries (and in this process when fork fails, which then retries itself).
bool leave_to_background(const AttemptRequest& request) {
  std::printf(_("mount: backgrounding \"%s\"\n"), request.spec.c_str());
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(stdout);
  pid_t child = fork();
  if (child > 0) return true;
  proc_title_set("mount", request.spec.c_str());
  return false;
}

// The attempts of one request, and every retry they ask for, in one loop.
// The read-only retry (from the diagnosis) runs with "ro" added and the type
// it names, and prepares the NFS record the kernel reads again; the NFS
// record retry runs with the older record (once: only the newest record is
// refused so). On the text path the next server address follows a refused
// connection, and the next NFS version one the server does not offer (from
// the first address again). The background retry goes on in a child with
// the request as it first was; the child retries until the NFS retry time
// is used up and then ends its run (the caller's loop must not go on in
// it) with status 0, whatever became of the mount. The MOUNT client of the
// binary records waits between its attempts itself; a text-path attempt,
// which the kernel gives up, is repeated here, spaced out as those are.
MountOutcome attempt_with_retries(MountRun& run, const AttemptRequest& first) {
  AttemptRequest request = first;
  bool ro_retry = false;
  std::time_t deadline = 0;
  for (;;) {
    MountOutcome outcome = mount_attempt(run, request, ro_retry);
    switch (outcome.kind) {
      case MountOutcome::Kind::retry_read_only:
        request.type = outcome.retry_type;
        request.options = request.options ? *request.options + ",ro" : std::string("ro");
        request.nfs_record_version = 0;
        ro_retry = true;
        continue;
      case MountOutcome::Kind::retry_nfs_record:
        request.nfs_record_version = outcome.record_version;
        continue;
      case MountOutcome::Kind::retry_nfs_address:
        ++request.nfs_address;
        continue;
      case MountOutcome::Kind::retry_nfs_version:
        ++request.nfs_version;
        request.nfs_address = 0;
        continue;
      case MountOutcome::Kind::retry_in_background:
        if (request.in_background) {
          if (std::time(nullptr) >= deadline) break;
          sleep(static_cast<unsigned>(run.nfs.times.attempt_spacing));
        } else if (leave_to_background(first)) {
          return MountOutcome::mounted(false);
        } else {
          deadline = std::time(nullptr) +
                     static_cast<std::time_t>(retry_minutes(first.options)) *
                         run.nfs.times.seconds_per_retry_minute;
        }
        request = first;
        request.in_background = true;
        ro_retry = false;
        continue;
      default:
        break;
    }
    if (!request.in_background) return outcome;
    if (run.settings.verbose &&
        (outcome.exit_status() != 0 || outcome.kind == MountOutcome::Kind::retry_in_background))
      std::printf(_("mount: giving up \"%s\"\n"), request.spec.c_str());
    return MountOutcome::end_program(0);
  }
}

}  // namespace

std::optional<MountOutcome> refuse_malformed_volume_spec(const std::string& spec) {
  std::optional<VolumeSpec> volume = volume_spec(spec);
  if (!volume || volume_name_well_formed(*volume)) return std::nullopt;
  error("%s", volume->kind == VolumeKind::uuid ? _("mount: bad UUID") : _("mount: bad PARTUUID"));
  return MountOutcome::end_program(EXIT_USAGE);
}

MountOutcome mount_request(MountRun& run, const MountRequest& request) {
  AttemptRequest attempt;
  // Command-line options come last, so their keywords win over fstab's.
  attempt.options =
      join_options(substitute_user_ids(request.fstab_options), request.command_options);
  attempt.spec = request.spec;
  attempt.node = request.node;
  attempt.type = request.type;
  attempt.freq = request.freq;
  attempt.passno = request.passno;

  if (std::optional<MountOutcome> stopped =
          resolve_volume_spec(run, attempt.spec, names_user_mount(attempt.options),
                              has_nofail(attempt.options)))
    return *stopped;
  infer_type(run.settings, attempt.spec, attempt.type);
  // --onlyonce: a second mount of the same thing on the same node is what
  // the caller wants to avoid, so it is refused before anything is tried.
  if (run.settings.only_once && is_mounted(run, attempt.spec, attempt.node, attempt.options)) {
    error(_("mount: %s is already mounted on %s"), attempt.spec.c_str(), attempt.node.c_str());
    return MountOutcome::failed(EXIT_FAIL);
  }

  return attempt_with_retries(run, attempt);
}

bool is_mounted(MountRun& run, const std::string& spec, const std::string& node,
                const std::optional<std::string>& options) {
  std::string device = spec;
  std::optional<VolumeSpec> volume = volume_spec(spec);
  if (volume && volume_name_well_formed(*volume)) {
    if (std::optional<std::string> resolved =
            find_volume(*volume, names_user_mount(options), run.loop_ioctl).first)
      device = *resolved;
  }

  std::string canonical_spec = run.canonical(device);
  std::string canonical_node = run.canonical(node);
  return mtab_chain(run.tables, run.settings.verbose).holds(canonical_spec, canonical_node);
}

}  // namespace tarnwick
