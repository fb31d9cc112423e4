// SPDX-License-Identifier: MIT
#include "driver/attempt.h"

#include <strings.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/bind_flags.h"
#include "driver/cdrom_speed.h"
#include "driver/detached_mount.h"
#include "driver/diagnosis.h"
#include "driver/fstab_only.h"
#include "driver/helpers.h"
#include "driver/kernel_call.h"
#include "driver/listing.h"
#include "driver/propagation.h"
#include "driver/user_mount.h"
#include "fsid/probe.h"
#include "fsid/type_trial.h"
#include "loop/key_input.h"
#include "loop/loop_device.h"
#include "nfs/nfs_mount.h"
#include "support/caller_access.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/signal_mask.h"
#include "support/text.h"
#include "tables/mount_chain.h"
#include "tables/mount_table.h"
#include "tables/mtab_update.h"

namespace tarnwick {

namespace {

// The "lo@<device>" type names the loop device in the type field.
constexpr std::string_view LOOP_TYPE_PREFIX = "lo@";

// Takes a mount just made away again, errno kept: a mount whose follow-up
// call was refused must not stay with fewer restrictions, or another
// propagation, than the record would say.
void take_back(const MountRun& run, const std::string& target) {
  int refusal = errno;
  run.kernel_unmount(target, MNT_DETACH);
  errno = refusal;
}

// The second call of a bind with per-mount flags, onto the mount just
// made; when the kernel refuses it, the bind is taken away again. 0, or -1
// with errno set to the refusal.
int apply_bind_flags(const MountRun& run, const PinnedMount* pinned, const std::string& node,
                     MountFlags flags) {
  UniqueFd mounted;
  std::string target = node;
  if (pinned != nullptr) {
    mounted = reopen_mounted_node(*pinned);
    if (!mounted) {
      errno = EINVAL;
      return -1;
    }
    target = descriptor_path(mounted.get());
  }
  MountCall remount = bind_remount_call(target, flags, bind_inherited_flags(target));
  if (run.kernel_mount(remount) == 0) return 0;
  take_back(run, target);
  return -1;
}

// "sizelimit=" as a byte count into `bind`: absent when it reads as one (or
// is not given), else failed(EXIT_FAIL) after saying so.
std::optional<MountOutcome> read_size_limit(const ValueOptions& values, LoopBindOptions& bind) {
  if (!values.sizelimit) return std::nullopt;
  std::optional<std::uint64_t> limit = parse_byte_count(*values.sizelimit);
  if (!limit) {
    error(_("mount: bad size limit %s (a number of bytes)"), values.sizelimit->c_str());
    return MountOutcome::failed(EXIT_FAIL);
  }
  bind.size_limit = *limit;
  return std::nullopt;
}

// The propagation words, right after the mount they belong to: 0, or the
// errno of the first change refused. A new mount is then taken back; a
// remount or a move leaves the mount there as it was.
int apply_propagation_words(const MountRun& run, const std::string& node,
                            const ParsedOptions& options) {
  if (options.propagation.empty()) return 0;
  int refusal = apply_propagation(run.kernel_mount, node, options.propagation);
  if (refusal != 0 && (options.flags & (MS_REMOUNT | MS_MOVE)) == 0) {
    errno = refusal;
    take_back(run, node);
  }
  return refusal;
}

}  // namespace

MountRun::MountRun(const CommandSettings& command_settings)
    : settings(command_settings), kernel_mount(tarnwick::kernel_mount),
      kernel_unmount(tarnwick::kernel_unmount) {}

std::string MountRun::canonical(const std::string& path) {
  auto known = canonical_names_.find(path);
  if (known != canonical_names_.end()) return known->second;
  std::optional<std::string> resolved = canonical_name(path);
  if (!resolved) return path;
  canonical_names_.emplace(path, *resolved);
  return *resolved;
}

Attempt::Attempt(MountRun& run, const AttemptRequest& request, bool ro_retry)
    : run_(run), settings_(run.settings), request_(request), ro_retry_(ro_retry),
      spec_(request.spec), type_(request.type),
      options_(parse_mount_options(request.options, run.settings)),
      record_version_(request.nfs_record_version) {}

std::optional<MountOutcome> Attempt::skip_noauto() {
  if (settings_.mount_all && (options_.flags & OPT_NOAUTO)) return MountOutcome::mounted(false);
  return std::nullopt;
}

std::optional<MountOutcome> Attempt::check_caller() {
  if (std::optional<MountOutcome> refused =
          check_user_mount(settings_, run_.tables, spec_, request_.node, options_.flags,
                           user_name_))
    return refused;
  return refuse_propagation_for_user(settings_, options_.propagation);
}

std::optional<MountOutcome> Attempt::prepare_steps() {
  return prepare_mount_steps(settings_, options_, steps_);
}

std::optional<MountOutcome> Attempt::check_device_and_mount_point() {
  if (std::optional<MountOutcome> skipped =
          skip_if_device_absent(settings_, spec_, options_.fstab_only))
    return skipped;
  return make_mount_point(settings_, request_.node, options_.fstab_only);
}

std::optional<MountOutcome> Attempt::pin_for_caller() {
  // For a caller who is not root the kernel gets the mount point, and a
  // bind's source, only through descriptors opened as the caller; messages
  // and the record keep the names as given.
  if (!settings_.restricted) return std::nullopt;
  const std::string& node = request_.node;
  if (!pin_user_mount(spec_, node, (options_.flags & MS_BIND) != 0, pinned_)) {
    error(_("mount: only root can mount %s on %s"), spec_.c_str(), node.c_str());
    return MountOutcome::end_program(EXIT_USAGE);
  }
  // Stacking mount upon mount would let a user hide what root mounted
  // there, and fill the table without bound.
  if (is_mount_point(pinned_.node.get())) {
    error(_("mount: %s already mounted or %s busy"), spec_.c_str(), node.c_str());
    report_already_mounted(run_.tables, spec_, node, settings_.verbose);
    return MountOutcome::failed(EXIT_FAIL);
  }
  return std::nullopt;
}

std::optional<MountOutcome> Attempt::set_speed() {
  if (options_.values.speed && !set_cdrom_speed(spec_, *options_.values.speed))
    return MountOutcome::end_program(EXIT_FAIL);
  return std::nullopt;
}

std::optional<MountOutcome> Attempt::choose_loop_device() {
  if (options_.flags & MS_REMOUNT) return std::nullopt;
  const ValueOptions& values = options_.values;
  loop_.device = values.loop;
  if (type_ && starts_with(*type_, LOOP_TYPE_PREFIX)) {
    if (loop_.device) error("%s", _("mount: loop device specified twice"));
    loop_.device = type_->substr(LOOP_TYPE_PREFIX.size());
    type_ = values.vfs;
  } else if (values.vfs) {
    if (type_)
      error("%s", _("mount: type specified twice"));
    else
      type_ = values.vfs;
  }

  loop_.in_use = (options_.flags & OPT_LOOP) || loop_.device || values.offset ||
                 values.sizelimit || values.encryption || values.keygen;
  loop_.file = spec_;
  if (!loop_.in_use) return std::nullopt;
  options_.flags |= OPT_LOOP;
  if (settings_.fake) {
    if (settings_.verbose) std::printf("%s", _("mount: skipping the setup of a loop device\n"));
    return std::nullopt;
  }
  if (std::optional<MountOutcome> refused = open_backing_file()) return refused;
  if (!loop_.device || loop_.device->empty()) {
    loop_.device = first_free_loop_device(run_.loop_ioctl);
    if (!loop_.device) return MountOutcome::failed(EXIT_SYSERR);
  }
  if (settings_.verbose)
    std::printf(_("mount: going to use the loop device %s\n"), loop_.device->c_str());
  return std::nullopt;
}

// A caller who is not root gets no more of the backing file through the
// loop device than the caller's own access allows: none when the caller may
// not read it, read-only when the caller may not write it. The file is
// opened once, as the caller, and that very descriptor is bound.
std::optional<MountOutcome> Attempt::open_backing_file() {
  if (!settings_.restricted) return std::nullopt;
  backing_ = open_backing_file_as_caller(loop_.file, (options_.flags & MS_RDONLY) != 0);
  if (!backing_) {
    error(_("mount: %s: %s"), loop_.file.c_str(), system_error_text(errno));
    return MountOutcome::failed(EXIT_FAIL);
  }
  if (backing_->read_only) options_.flags |= MS_RDONLY;
  return std::nullopt;
}

std::optional<MountOutcome> Attempt::bind_loop_device() {
  if (!loop_.in_use || settings_.fake || (options_.flags & MS_REMOUNT)) return std::nullopt;
  const ValueOptions& values = options_.values;
  LoopBindOptions bind{0, values.encryption, settings_.pass_fd, settings_.verbose};
  if (values.offset)
    bind.offset = static_cast<std::int64_t>(std::strtoull(values.offset->c_str(), nullptr, 0));
  if (std::optional<MountOutcome> refused = read_size_limit(values, bind)) return refused;
  // The kernel frees a mount's loop device when the mount goes, whoever
  // unmounts it and whether or not anything recorded the binding.
  bind.autoclear = true;

  // The key generator's pipe is where this binding's key comes from.
  UniqueFd generator_output;
  if (values.keygen) {
    std::vector<std::string> arguments{loop_.file};
    if (values.encryption) arguments.push_back(*values.encryption);
    generator_output.reset(start_key_generator(*values.keygen, arguments));
    if (!generator_output) return MountOutcome::end_program(EXIT_SYSERR);
    bind.pass_fd = generator_output.get();
  }

  LoopResult bound =
      backing_ ? set_loop_fd(run_.loop_ioctl, *loop_.device, std::move(*backing_), loop_.file,
                             bind, loop_.device_fd)
               : set_loop(run_.loop_ioctl, *loop_.device, loop_.file, bind,
                          (options_.flags & MS_RDONLY) != 0, loop_.device_fd);
  if (bound.kind == LoopResult::Kind::end_program) return MountOutcome::end_program(bound.status);
  if (!bound.ok()) {
    if (settings_.verbose) std::printf("%s", _("mount: failed setting up loop device\n"));
    return MountOutcome::failed(EXIT_FAIL);
  }
  if (settings_.verbose > 1) std::printf("%s", _("mount: setup loop device successfully\n"));

  loop_.bound = true;
  spec_ = *loop_.device;
  if (bound.read_only) options_.flags |= MS_RDONLY;
  return std::nullopt;
}

int mount_by_type(const MountRun& run, MountCall& call, std::optional<std::string>& type) {
  const std::string& spec = call.spec;
  call.flags &= KERNEL_FLAGS_MASK;
  const MountFlags flags = call.flags;

  if (type && strcasecmp(type->c_str(), "auto") == 0) type.reset();
  if (!type && (flags & (MS_BIND | MS_MOVE))) type = "none";

  if (!type && !(flags & MS_REMOUNT)) {
    type = guess_fs_type(spec, run.settings.verbose);
    if (type && *type == "swap") {
      error(_("%s looks like swapspace - not mounted"), spec.c_str());
      type.reset();
      return 1;
    }
  }

  // A list "ext3,ext2" is tried in order; "nonfs,nosmbfs" is a negated list
  // for -a and listing and goes to the kernel as it stands.
  if (type && !starts_with(*type, "no") && type->find(',') != std::string::npos) {
    std::string list = *type;
    std::size_t start = 0;
    std::size_t comma;
    while ((comma = list.find(',', start)) != std::string::npos) {
      type = list.substr(start, comma - start);
      call.type = type;
      if (run.kernel_mount(call) == 0) return 0;
      // The type was right; one of the new mount calls' steps was refused.
      if (!call.refused_step.empty()) return -1;
      start = comma + 1;
    }
    type = list.substr(start);
  }

  if (type || (flags & MS_REMOUNT)) {
    call.type = type;
    return run.kernel_mount(call);
  }
  return try_fs_types(run.kernel_mount, call, type, run.settings.verbose);
}

std::optional<MountOutcome> record_mount(MountRun& run, const std::string& spec,
                                         const std::string& node,
                                         const std::string& type, const std::string& options,
                                         MountFlags flags, int freq, int passno) {
  const CommandSettings& settings = run.settings;
  // The names are canonicalised only for what will show them.
  bool recorded = !settings.nomtab && mtab_writable(run.tables);
  if (!settings.verbose && !recorded) return std::nullopt;
  // A relative spec from fstab names a file relative to the caller's
  // working directory; a caller who is not root must not have it recorded
  // as some absolute path of the caller's choosing.
  bool as_written = settings.restricted && !starts_with(spec, "/");
  MountEntry entry{as_written ? spec : run.canonical(spec), run.canonical(node), type, options,
                   freq, passno};
  if (settings.verbose) print_mount_entry(entry, settings.list_labels);
  if (!recorded) return std::nullopt;

  // A table that could not be locked, or a rewrite that could not be
  // written, ends the program; a failed append only says so.
  bool remount = (flags & MS_REMOUNT) != 0;
  TableUpdate update = remount ? mtab_rewrite(run.tables, entry.node, entry, settings.verbose)
                               : mtab_append(entry, settings.verbose);
  if (update == TableUpdate::lock_failed || (remount && update == TableUpdate::not_written))
    return MountOutcome::end_program(EXIT_FILEIO);
  return std::nullopt;
}

std::optional<MountOutcome> Attempt::run_helper() {
  std::optional<int> status =
      run_mount_helper(settings_, run_.helpers, spec_, request_.node, type_, options_);
  if (!status) return std::nullopt;
  if (*status == 0) return MountOutcome::mounted(false);
  release_loop();
  return MountOutcome::failed(*status);
}

std::optional<MountOutcome> Attempt::prepare_network_mount() {
  data_ = options_.extra ? options_.extra->c_str() : nullptr;
  if (settings_.fake || !type_ || (*type_ != "nfs" && *type_ != "nfs4")) return std::nullopt;
  NfsPreparation how{settings_.lenient, request_.in_background};
  NfsResult prepared =
      *type_ == "nfs" ? prepare_nfs_mount(spec_, request_.node, options_.flags, options_.extra,
                                          record_version_, how, run_.nfs, prepared_)
                      : prepare_nfs4_mount(spec_, options_.flags, options_.extra, how, prepared_);
  if (prepared.ok()) {
    data_ = prepared_.data;
    return std::nullopt;
  }
  release_loop();
  if (prepared.kind == NfsResult::Kind::retry_in_background)
    return MountOutcome::retry_in_background();
  return MountOutcome::failed(EXIT_FAIL);
}

MountOutcome Attempt::mount_and_record() {
  const std::string& node = request_.node;
  const MountFlags flags = options_.flags;
  // From the kernel call until /etc/mtab is updated nothing may stop the
  // program: a mount without its record would be left behind.
  mask_all_signals(SIG_BLOCK);
  MountCall call{(flags & MS_BIND) ? pinned_.kernel_source(spec_) : spec_,
                 settings_.restricted ? pinned_.kernel_node() : node, std::nullopt,
                 flags & KERNEL_FLAGS_MASK, data_};
  if (settings_.restricted) call.node_fd = pinned_.node.get();
  if (steps_.steps.any()) call.steps = &steps_.steps;
  int result = settings_.fake ? 0 : mount_by_type(run_, call, type_);
  bool bind_flags_refused = false;
  if (result == 0 && !settings_.fake && !call.made_detached && bind_needs_remount(flags) &&
      apply_bind_flags(run_, settings_.restricted ? &pinned_ : nullptr, node, flags) != 0) {
    result = -1;
    bind_flags_refused = true;
  }
  int propagation_refusal =
      result == 0 && !settings_.fake ? apply_propagation_words(run_, node, options_) : 0;
  if (result == 0 && propagation_refusal == 0) return record();
  return failure(call, result, bind_flags_refused, propagation_refusal);
}

void Attempt::release_loop() {
  if (!loop_.bound) return;
  loop_.bound = false;
  // While the attempt holds the device open the kernel only marks the
  // binding, and lets it go as the descriptor closes.
  if (loop_.device) del_loop(run_.loop_ioctl, *loop_.device, settings_.verbose);
  loop_.device_fd.reset();
}

// Signals are blocked on the way in, and unblocked once the record is done.
MountOutcome Attempt::record() {
  if (!settings_.fake) ++run_.mounts_done;
  ParsedOptions recorded = options_;
  recorded.flags &= RECORD_FLAGS_MASK;
  std::string text =
      rebuild_option_string(recorded, loop_.in_use ? loop_.device : std::nullopt, user_name_);
  std::optional<MountOutcome> unrecorded =
      record_mount(run_, loop_.in_use ? loop_.file : spec_, request_.node,
                   type_.value_or("unknown"), text, options_.flags, request_.freq,
                   request_.passno);
  mask_all_signals(SIG_UNBLOCK);
  if (unrecorded) return *unrecorded;
  return MountOutcome::mounted(!settings_.fake);
}

// Signals are blocked on the way in; the loop binding goes before they are
// unblocked.
MountOutcome Attempt::failure(MountCall& call, int result, bool bind_flags_refused,
                              int propagation_refusal) {
  int saved_errno = errno;
  release_loop();
  mask_all_signals(SIG_UNBLOCK);
  if (propagation_refusal != 0) {
    report_propagation_refusal(request_.node, propagation_refusal);
    return MountOutcome::failed(EXIT_FAIL);
  }
  if (!call.refused_step.empty()) {
    report_refused_step(call, request_.node, saved_errno);
    return MountOutcome::failed(EXIT_FAIL);
  }
  // The kernel may refuse the newer NFS record; the older one is tried
  // once, by an attempt of its own.
  if (type_ && saved_errno != 0 && *type_ == "nfs" && record_version_ == 4) {
    if (settings_.verbose)
      std::printf("%s", _("mount: failed with nfs mount version 4, trying 3..\n"));
    return MountOutcome::retry_nfs_record(3);
  }
  // A refused second call of a bind is no write-protected medium to be
  // retried read-only: the bind is gone again and the flags were asked for.
  FailedMount failed{saved_errno,   result,        spec_,
                     request_.node, type_,         options_.flags,
                     loop_.in_use,  ro_retry_ || bind_flags_refused,
                     request_.spec, request_.type, std::move(call.kernel_messages)};
  return diagnose_mount_failure(settings_, run_.tables, failed);
}

MountOutcome mount_attempt(MountRun& run, const AttemptRequest& request, bool ro_retry) {
  using Step = std::optional<MountOutcome> (Attempt::*)();
  static constexpr Step STEPS[] = {
      &Attempt::skip_noauto,
      &Attempt::check_caller,
      &Attempt::prepare_steps,
      &Attempt::check_device_and_mount_point,
      &Attempt::pin_for_caller,
      &Attempt::set_speed,
      &Attempt::choose_loop_device,
      &Attempt::bind_loop_device,
      &Attempt::run_helper,
      &Attempt::prepare_network_mount,
  };
  Attempt attempt(run, request, ro_retry);
  for (Step step : STEPS)
    if (std::optional<MountOutcome> ended = (attempt.*step)()) return *ended;
  return attempt.mount_and_record();
}

}  // namespace tarnwick
