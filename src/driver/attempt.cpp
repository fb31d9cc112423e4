// SPDX-License-Identifier: MIT
#include "driver/attempt.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/sysmacros.h>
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
#include "nfs/kernel_release.h"
#include "nfs/nfs_mount.h"
#include "nfs/text_mount.h"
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
// made (on kernels without open_tree and mount_setattr, which make the bind
// whole: driver/detached_mount.h). Every failure after the bind takes it
// away again, so that it never stays with fewer flags than asked, nor
// unrecorded. 0, or -1 with errno set to the refusal.
int apply_bind_flags(const MountRun& run, const PinnedMount* pinned, const std::string& node,
                     MountFlags flags) {
  UniqueFd mounted;
  std::string target = node;
  if (pinned != nullptr) {
    mounted = reopen_mounted_node(*pinned);
    if (!mounted) {
      // The new mount is nowhere on the pinned node any more: there is
      // nothing of it to take back.
      errno = EINVAL;
      return -1;
    }
    target = descriptor_path(mounted.get());
  }
  std::optional<MountFlags> inherited = bind_inherited_flags(target);
  if (inherited) {
    MountCall remount = bind_remount_call(target, flags, *inherited);
    if (run.kernel_mount(remount) == 0) return 0;
  }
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

// What the side table keeps of the attempt's mount besides its identity:
// the user of a user mount, the "x-" items, the loop binding and the helper
// that made it.
SideRecord side_facts(LoopIoctl loop_ioctl, const ParsedOptions& options,
                      const std::optional<std::string>& user_name, const LoopState& loop,
                      const std::optional<std::string>& helper) {
  SideRecord facts;
  facts.user = user_name;
  facts.x_options = options.fstab_only.annotations;
  if (loop.bound && loop.device) {
    facts.loop = *loop.device;
    std::optional<FileIdentity> backing;
    if (loop.device_fd) {
      backing = loop_backing_identity(loop_ioctl, loop.device_fd.get());
    } else if (UniqueFd opened(open(loop.device->c_str(), O_RDONLY | O_CLOEXEC)); opened) {
      backing = loop_backing_identity(loop_ioctl, opened.get());
    }
    if (backing)
      facts.backing = BackingIdentity{major(backing->device), minor(backing->device),
                                      static_cast<std::uint64_t>(backing->inode)};
  }
  facts.helper = helper;
  return facts;
}

// Puts the line of the mount now on `node` into the side table, with
// `facts`. For a caller who is not root the mount is the one stacked on
// the pinned node, found from its pinned parent, and nothing else: such a
// caller never gets a line for a mount this command did not just make.
// With `merge`, what the table holds of the mount stays where `facts` says
// nothing (a helper's callback wrote it). A table that could not be written
// has been reported; the mount stays either way.
void record_side_line(MountRun& run, const std::string& node, const PinnedMount* pinned,
                      SideRecord facts, bool merge) {
  UniqueFd mounted;
  int directory = AT_FDCWD;
  const char* path = node.c_str();
  if (pinned != nullptr) {
    mounted = reopen_mounted_node(*pinned);
    if (!mounted) return;
    directory = mounted.get();
    path = "";
  }
  std::optional<SideRecord> identified =
      run.tables.side.identify(directory, path, run.canonical(node));
  if (!identified) return;
  facts.id = identified->id;
  facts.source = std::move(identified->source);
  facts.node = std::move(identified->node);
  run.tables.side.put(facts, merge, run.settings.verbose);
}

// The minutes a bg mount goes on trying: retry=, else the default.
int background_retry_minutes(const NfsTextOptions& options) {
  if (!options.retry) return DEFAULT_RETRY_MINUTES;
  return static_cast<int>(std::strtol(options.retry->c_str(), nullptr, 10));
}

}  // namespace

bool side_table_kept(MountRun& run) {
  return !run.settings.nomtab && mtab_is_symlink(run.tables);
}

MountRun::MountRun(const CommandSettings& command_settings)
    : settings(command_settings), kernel_mount(tarnwick::kernel_mount),
      kernel_unmount(tarnwick::kernel_unmount) {}

std::int32_t MountRun::release() {
  if (!release_code_) release_code_ = kernel_release_code(uname);
  return *release_code_;
}

std::string MountRun::canonical(const std::string& path) {
  if (settings.no_canonicalize) return path;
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
    loop_.any_free_device = true;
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
  bind.any_free_device = loop_.any_free_device;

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
  // written, ends the program; a failed append only says so. A move takes
  // the records of the old node, and of what was mounted below it, along:
  // the mount is the same, only its place changed.
  bool remount = (flags & MS_REMOUNT) != 0;
  bool move = !remount && (flags & MS_MOVE) != 0;
  TableUpdate update = remount ? mtab_rewrite(run.tables, entry.node, entry, settings.verbose)
                       : move  ? mtab_move(run.tables, entry.spec, entry.node, settings.verbose)
                               : mtab_append(entry, settings.verbose);
  if (update == TableUpdate::lock_failed ||
      ((remount || move) && update == TableUpdate::not_written))
    return MountOutcome::end_program(EXIT_FILEIO);
  return std::nullopt;
}

std::optional<MountOutcome> Attempt::run_helper() {
  std::optional<int> status =
      run_mount_helper(settings_, run_.helpers, spec_, request_.node, type_, options_);
  if (!status) return std::nullopt;
  if (*status == 0) {
    // The helper's own callback (mount -f) may have written the line
    // already; the helper's name joins it.
    if (side_table_kept(run_) && !settings_.fake)
      record_side_line(run_, request_.node, settings_.restricted ? &pinned_ : nullptr,
                       side_facts(run_.loop_ioctl, options_, user_name_, loop_, type_), true);
    return MountOutcome::mounted(false);
  }
  release_loop();
  return MountOutcome::failed(*status);
}

std::optional<MountOutcome> Attempt::prepare_network_mount() {
  data_ = options_.extra ? options_.extra->c_str() : nullptr;
  if (settings_.fake || !type_ || (*type_ != "nfs" && *type_ != "nfs4")) return std::nullopt;
  if (kernel_takes_text_options(run_.release())) return prepare_text_mount();
  if (record_version_ == 0) record_version_ = record_version_for_release(run_.release());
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

// The options as text: for a remount those written (the kernel keeps its
// server), else this attempt's version and address of the plan.
std::optional<MountOutcome> Attempt::prepare_text_mount() {
  if (options_.flags & MS_REMOUNT) {
    text_ = nfs_remount_options(options_.extra.value_or(""));
    data_ = text_.c_str();
    return std::nullopt;
  }
  text_plan_ = plan_nfs_text_mount(spec_, *type_, options_.extra, settings_.lenient);
  if (!text_plan_ || request_.nfs_version >= text_plan_->versions.size() ||
      request_.nfs_address >= text_plan_->addresses.size()) {
    release_loop();
    return MountOutcome::failed(EXIT_FAIL);
  }
  NfsTextCall call = nfs_text_call(*text_plan_, request_.nfs_version, request_.nfs_address);
  text_ = std::move(call.kernel_options);
  text_version_ = std::move(call.version);
  options_.extra = std::move(call.recorded_options);
  data_ = text_.c_str();
  return std::nullopt;
}

// After a refused text-path call: the next address when this one refused
// the connection, else the next version when the server does not offer
// this one. Absent when the failure stands. An item the kernel refused is
// no answer of the server's.
std::optional<MountOutcome> Attempt::next_nfs_try(const MountCall& call, int error_number) const {
  if (!text_plan_ || call.option_refused) return std::nullopt;
  const NfsTextPlan& plan = *text_plan_;
  const std::size_t address = request_.nfs_address;
  const std::size_t version = request_.nfs_version;
  if (error_number == ECONNREFUSED && address + 1 < plan.addresses.size()) {
    if (settings_.verbose)
      std::printf(_("mount: %s refused the connection, trying %s\n"),
                  kernel_address_text(plan.addresses[address]).c_str(),
                  kernel_address_text(plan.addresses[address + 1]).c_str());
    return MountOutcome::retry_nfs_address();
  }
  if (version_not_offered(error_number) && version + 1 < plan.versions.size()) {
    if (settings_.verbose)
      std::printf(_("mount: NFS version %s is not offered by %s, trying %s\n"),
                  text_version_.text.c_str(), plan.spec.host.c_str(),
                  plan.versions[version + 1].text.c_str());
    return MountOutcome::retry_nfs_version();
  }
  return std::nullopt;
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
  call.binary_data = data_ != nullptr && data_ == prepared_.data;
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
  // An NFSv4 mount is of type nfs4 whatever was asked, as the kernel lists
  // it; umount then knows it has no server to tell.
  std::string recorded_type =
      text_plan_ && text_version_.major == 4 ? "nfs4" : type_.value_or("unknown");
  std::optional<MountOutcome> unrecorded =
      record_mount(run_, loop_.in_use ? loop_.file : spec_, request_.node, recorded_type, text,
                   options_.flags, request_.freq, request_.passno);
  // Under -f the line is written only for a mount that is there (a
  // helper's callback), and never for a caller who is not root; a remount
  // or a move keeps the mount and its line, now at the node.
  bool kept_mount = settings_.fake || (options_.flags & (MS_REMOUNT | MS_MOVE)) != 0;
  if (!unrecorded && side_table_kept(run_) && !(settings_.restricted && kept_mount))
    record_side_line(run_, request_.node, settings_.restricted ? &pinned_ : nullptr,
                     side_facts(run_.loop_ioctl, options_, user_name_, loop_, std::nullopt),
                     kept_mount);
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
  if (std::optional<MountOutcome> next = next_nfs_try(call, saved_errno)) return *next;
  // A bg mount whose server did not answer goes on in the background; the
  // foreground says why first.
  if (text_plan_ && text_plan_->options.background && server_not_answering(saved_errno) &&
      background_retry_minutes(text_plan_->options) > 0) {
    if (!request_.in_background) {
      FailedMount failed{saved_errno,   result,        spec_,
                         request_.node, type_,         options_.flags,
                         loop_.in_use,  true,          request_.spec,
                         request_.type, std::move(call.kernel_messages)};
      diagnose_mount_failure(settings_, run_.tables, failed);
    }
    return MountOutcome::retry_in_background();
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
