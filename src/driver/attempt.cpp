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

// Releases the attempt's loop binding once; a mount that failed must not
// leave its backing file bound. While the attempt holds the device open the
// kernel only marks the binding, and lets it go as the descriptor closes.
void release_loop(LoopState& loop, bool& bound, int verbose) {
  if (!bound) return;
  bound = false;
  if (loop.device) del_loop(*loop.device, verbose);
  loop.device_fd.reset();
}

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

// The NFS side of one attempt: the binary record for a kernel before
// 2.6.23, or for today's kernels the plan of what is offered in turn and
// the option text of this attempt's kernel call.
struct NetworkMount {
  PreparedNfsMount binary;
  std::optional<NfsTextPlan> plan;
  std::string text;
  NfsVersion version;  // the version the text offers
};

// The text-path preparation: the remount's options, or this attempt's
// version and address of the plan. Absent when the kernel call may go ahead.
std::optional<MountOutcome> prepare_text_mount(const AttemptRequest& request,
                                               const std::string& spec, const std::string& type,
                                               MountFlags flags,
                                               const std::optional<std::string>& original,
                                               ParsedOptions& options, NetworkMount& network,
                                               const void*& data) {
  // A remount only changes option values; the kernel keeps its server.
  if (flags & MS_REMOUNT) {
    network.text = nfs_remount_options(original.value_or(""));
    data = network.text.c_str();
    return std::nullopt;
  }
  network.plan = plan_nfs_text_mount(spec, type, original);
  if (!network.plan) return MountOutcome::failed(EXIT_FAIL);
  if (request.nfs_version >= network.plan->versions.size() ||
      request.nfs_address >= network.plan->addresses.size())
    return MountOutcome::failed(EXIT_FAIL);
  NfsTextCall call = nfs_text_call(*network.plan, request.nfs_version, request.nfs_address);
  network.text = std::move(call.kernel_options);
  network.version = std::move(call.version);
  options.extra = std::move(call.recorded_options);
  data = network.text.c_str();
  return std::nullopt;
}

// The NFS preparation of the attempt, when the type asks for one: absent
// when the kernel call may go ahead (with `data` pointing at the record or
// the option text for an NFS type), else the outcome. `options` is replaced
// by what the mount records; `original` is what the options were before
// any preparation.
std::optional<MountOutcome> prepare_network_mount(MountRun& run, const AttemptRequest& request,
                                                  const std::string& spec,
                                                  const std::optional<std::string>& type,
                                                  MountFlags flags,
                                                  const std::optional<std::string>& original,
                                                  ParsedOptions& options, int& record_version,
                                                  NetworkMount& network, const void*& data) {
  if (!type || (*type != "nfs" && *type != "nfs4")) return std::nullopt;
  if (kernel_takes_text_options(run.release()))
    return prepare_text_mount(request, spec, *type, flags, original, options, network, data);
  if (record_version == 0) record_version = record_version_for_release(run.release());
  PreparedNfsMount& prepared = network.binary;
  NfsPreparation how{run.settings.lenient, request.in_background};
  options.extra = original;
  int status = *type == "nfs" ? prepare_nfs_mount(spec, request.node, flags, options.extra,
                                                  record_version, how, run.nfs, prepared)
                              : prepare_nfs4_mount(spec, flags, options.extra, how, prepared);
  if (status == BACKGROUND_RETRY) return MountOutcome::retry_in_background();
  if (status != 0) return MountOutcome::failed(status);
  data = prepared.data;
  return std::nullopt;
}

// After a refused text-path call: the next address when this one refused
// the connection, else the next version when the server does not offer
// this one. Absent when the failure stands. An item the kernel refused is
// no answer of the server's.
std::optional<MountOutcome> next_nfs_try(const MountRun& run, const AttemptRequest& request,
                                         const NetworkMount& network, const MountCall& call,
                                         int error_number) {
  if (!network.plan || call.option_refused) return std::nullopt;
  const NfsTextPlan& plan = *network.plan;
  if (error_number == ECONNREFUSED && request.nfs_address + 1 < plan.addresses.size()) {
    if (run.settings.verbose)
      std::printf(_("mount: %s refused the connection, trying %s\n"),
                  kernel_address_text(plan.addresses[request.nfs_address]).c_str(),
                  kernel_address_text(plan.addresses[request.nfs_address + 1]).c_str());
    return MountOutcome::retry_nfs_address();
  }
  if (version_not_offered(error_number) && request.nfs_version + 1 < plan.versions.size()) {
    if (run.settings.verbose)
      std::printf(_("mount: NFS version %s is not offered by %s, trying %s\n"),
                  network.version.text.c_str(), plan.spec.host.c_str(),
                  plan.versions[request.nfs_version + 1].text.c_str());
    return MountOutcome::retry_nfs_version();
  }
  return std::nullopt;
}

// The minutes a bg mount goes on trying: retry=, else the default.
int background_retry_minutes(const NfsTextOptions& options) {
  if (!options.retry) return DEFAULT_RETRY_MINUTES;
  return static_cast<int>(std::strtol(options.retry->c_str(), nullptr, 10));
}

}  // namespace

std::int32_t MountRun::release() {
  if (!release_code_) release_code_ = kernel_release();
  return *release_code_;
}

MountRun::MountRun(const CommandSettings& command_settings)
    : settings(command_settings), kernel_mount(tarnwick::kernel_mount),
      kernel_unmount(tarnwick::kernel_unmount),
      kernel_release([] { return kernel_release_code(); }) {}

std::string MountRun::canonical(const std::string& path) {
  auto known = canonical_names_.find(path);
  if (known != canonical_names_.end()) return known->second;
  std::optional<std::string> resolved = canonical_name(path);
  if (!resolved) return path;
  canonical_names_.emplace(path, *resolved);
  return *resolved;
}

std::optional<MountOutcome> setup_loop_for_mount(const CommandSettings& settings,
                                                 std::string& spec,
                                                 std::optional<std::string>& type,
                                                 ParsedOptions& options, LoopState& loop) {
  const ValueOptions& values = options.values;
  MountFlags& flags = options.flags;
  loop.device = values.loop;
  if (type && starts_with(*type, LOOP_TYPE_PREFIX)) {
    if (loop.device) error("%s", _("mount: loop device specified twice"));
    loop.device = type->substr(LOOP_TYPE_PREFIX.size());
    type = values.vfs;
  } else if (values.vfs) {
    if (type)
      error("%s", _("mount: type specified twice"));
    else
      type = values.vfs;
  }

  loop.in_use = (flags & OPT_LOOP) || loop.device || values.offset || values.sizelimit ||
                values.encryption || values.keygen;
  loop.file = spec;
  if (!loop.in_use) return std::nullopt;
  flags |= OPT_LOOP;

  if (settings.fake) {
    if (settings.verbose) std::printf("%s", _("mount: skipping the setup of a loop device\n"));
    return std::nullopt;
  }

  // A caller who is not root gets no more of the backing file through the
  // loop device than the caller's own access allows: none when the caller
  // may not read it, read-only when the caller may not write it. The file
  // is opened once, as the caller, and that very descriptor is bound.
  std::optional<BackingFile> backing;
  if (settings.restricted) {
    backing = open_backing_file_as_caller(loop.file, (flags & MS_RDONLY) != 0);
    if (!backing) {
      error(_("mount: %s: %s"), loop.file.c_str(), system_error_text(errno));
      return MountOutcome::failed(EXIT_FAIL);
    }
    if (backing->read_only) flags |= MS_RDONLY;
  }

  if (!loop.device || loop.device->empty()) {
    loop.device = first_free_loop_device();
    if (!loop.device) return MountOutcome::failed(EXIT_SYSERR);
  }
  if (settings.verbose)
    std::printf(_("mount: going to use the loop device %s\n"), loop.device->c_str());

  LoopBindOptions bind{0, values.encryption, settings.pass_fd, settings.verbose};
  if (values.offset)
    bind.offset = static_cast<std::int64_t>(std::strtoull(values.offset->c_str(), nullptr, 0));
  if (std::optional<MountOutcome> refused = read_size_limit(values, bind)) return refused;
  // The kernel frees a mount's loop device when the mount goes, whoever
  // unmounts it and whether or not anything recorded the binding.
  bind.autoclear = true;

  // The key generator's pipe is where this binding's key comes from.
  UniqueFd generator_output;
  if (values.keygen) {
    std::vector<std::string> arguments{loop.file};
    if (values.encryption) arguments.push_back(*values.encryption);
    generator_output.reset(start_key_generator(*values.keygen, arguments));
    if (!generator_output) return MountOutcome::end_program(EXIT_SYSERR);
    bind.pass_fd = generator_output.get();
  }

  int read_only = (flags & MS_RDONLY) ? 1 : 0;
  int program_status = 0;
  int bound = backing ? set_loop_fd(*loop.device, std::move(*backing), loop.file, bind, read_only,
                                    program_status, loop.device_fd)
                      : set_loop(*loop.device, loop.file, bind, read_only, program_status,
                                 loop.device_fd);
  if (program_status != 0) return MountOutcome::end_program(program_status);
  if (bound != 0) {
    if (settings.verbose) std::printf("%s", _("mount: failed setting up loop device\n"));
    return MountOutcome::failed(EXIT_FAIL);
  }
  if (settings.verbose > 1) std::printf("%s", _("mount: setup loop device successfully\n"));

  spec = *loop.device;
  if (read_only) flags |= MS_RDONLY;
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
  bool recorded = !settings.nomtab && mtab_writable();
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
  TableUpdate update = remount ? mtab_rewrite(entry.node, entry, settings.verbose)
                               : mtab_append(entry, settings.verbose);
  if (update == TableUpdate::lock_failed || (remount && update == TableUpdate::not_written))
    return MountOutcome::end_program(EXIT_FILEIO);
  return std::nullopt;
}

MountOutcome mount_attempt(MountRun& run, const AttemptRequest& request, bool ro_retry) {
  const CommandSettings& settings = run.settings;
  std::string spec = request.spec;
  const std::string& node = request.node;
  std::optional<std::string> type = request.type;
  ParsedOptions options = parse_mount_options(request.options, settings);

  // "noauto" keeps an entry out of mount-all, silently.
  if (settings.mount_all && (options.flags & OPT_NOAUTO)) return MountOutcome::mounted(false);

  std::optional<std::string> user_name;
  if (std::optional<MountOutcome> refused =
          check_user_mount(settings, spec, node, options.flags, user_name))
    return *refused;
  if (std::optional<MountOutcome> refused =
          refuse_propagation_for_user(settings, options.propagation))
    return *refused;
  if (std::optional<MountOutcome> skipped =
          skip_if_device_absent(settings, spec, options.fstab_only))
    return *skipped;
  if (std::optional<MountOutcome> stopped = make_mount_point(settings, node, options.fstab_only))
    return *stopped;
  // For a caller who is not root the kernel gets the mount point, and a
  // bind's source, only through descriptors opened as the caller; messages
  // and the record keep the names as given.
  PinnedMount pinned;
  if (settings.restricted) {
    if (!pin_user_mount(spec, node, (options.flags & MS_BIND) != 0, pinned)) {
      error(_("mount: only root can mount %s on %s"), spec.c_str(), node.c_str());
      return MountOutcome::end_program(EXIT_USAGE);
    }
    // Stacking mount upon mount would let a user hide what root mounted
    // there, and fill the table without bound.
    if (is_mount_point(pinned.node.get())) {
      error(_("mount: %s already mounted or %s busy"), spec.c_str(), node.c_str());
      report_already_mounted(spec, node, settings.verbose);
      return MountOutcome::failed(EXIT_FAIL);
    }
  }
  const std::string kernel_node = settings.restricted ? pinned.kernel_node() : node;

  if (options.values.speed && !set_cdrom_speed(spec, *options.values.speed))
    return MountOutcome::end_program(EXIT_FAIL);

  LoopState loop;
  if (!(options.flags & MS_REMOUNT)) {
    if (std::optional<MountOutcome> stopped =
            setup_loop_for_mount(settings, spec, type, options, loop))
      return *stopped;
  }
  bool loop_bound = loop.in_use && !settings.fake;

  if (std::optional<int> helper_status = run_mount_helper(settings, run.helpers, spec, node, type, options)) {
    if (*helper_status == 0) return MountOutcome::mounted(false);
    release_loop(loop, loop_bound, settings.verbose);
    return MountOutcome::failed(*helper_status);
  }

  const std::optional<std::string> original_extra = options.extra;
  const void* data = options.extra ? options.extra->c_str() : nullptr;
  MountFlags& flags = options.flags;
  NetworkMount network;
  int record_version = 0;
  for (;;) {
    if (!settings.fake) {
      if (std::optional<MountOutcome> stopped =
              prepare_network_mount(run, request, spec, type, flags, original_extra, options,
                                    record_version, network, data)) {
        release_loop(loop, loop_bound, settings.verbose);
        return *stopped;
      }
    }

    // From the kernel call until /etc/mtab is updated nothing may stop the
    // program: a mount without its record would be left behind.
    mask_all_signals(SIG_BLOCK);
    MountCall call{(flags & MS_BIND) ? pinned.kernel_source(spec) : spec, kernel_node,
                   std::nullopt, flags & KERNEL_FLAGS_MASK, data};
    if (settings.restricted) call.node_fd = pinned.node.get();
    call.binary_data = data != nullptr && data == network.binary.data;
    int result = settings.fake ? 0 : mount_by_type(run, call, type);
    bool bind_flags_refused = false;
    if (result == 0 && !settings.fake && bind_needs_remount(flags) &&
        apply_bind_flags(run, settings.restricted ? &pinned : nullptr, node, flags) != 0) {
      result = -1;
      bind_flags_refused = true;
    }
    int propagation_refusal =
        result == 0 && !settings.fake ? apply_propagation_words(run, node, options) : 0;
    if (result == 0 && propagation_refusal == 0) {
      if (!settings.fake) ++run.mounts_done;
      ParsedOptions recorded = options;
      recorded.flags &= RECORD_FLAGS_MASK;
      std::string text = rebuild_option_string(
          recorded, loop.in_use ? loop.device : std::nullopt, user_name);
      // An NFSv4 mount is of type nfs4 whatever was asked, as the kernel
      // lists it; umount then knows it has no server to tell.
      std::string recorded_type =
          network.plan && network.version.major == 4 ? "nfs4" : type.value_or("unknown");
      std::optional<MountOutcome> unrecorded =
          record_mount(run, loop.in_use ? loop.file : spec, node, recorded_type, text, flags,
                       request.freq, request.passno);
      mask_all_signals(SIG_UNBLOCK);
      if (unrecorded) return *unrecorded;
      return MountOutcome::mounted(!settings.fake);
    }

    int saved_errno = errno;
    release_loop(loop, loop_bound, settings.verbose);
    mask_all_signals(SIG_UNBLOCK);
    if (propagation_refusal != 0) {
      report_propagation_refusal(node, propagation_refusal);
      return MountOutcome::failed(EXIT_FAIL);
    }

    // A refused second call of a bind is no write-protected medium to be
    // retried read-only: the bind is gone again and the flags were asked for.
    FailedMount failure{saved_errno, result,      spec,
                        node,        type,        flags,
                        loop.in_use, ro_retry || bind_flags_refused, request,
                        std::move(call.kernel_messages)};
    if (std::optional<MountOutcome> next = next_nfs_try(run, request, network, call, saved_errno))
      return *next;
    // A bg mount whose server did not answer goes on in the background; the
    // foreground says why first.
    if (network.plan && network.plan->options.background && server_not_answering(saved_errno) &&
        background_retry_minutes(network.plan->options) > 0) {
      if (!request.in_background) diagnose_mount_failure(settings, failure);
      return MountOutcome::retry_in_background();
    }
    // The kernel may refuse the newer NFS record; the older one is tried
    // once.
    if (type && saved_errno != 0 && *type == "nfs" && record_version == 4) {
      if (settings.verbose)
        std::printf("%s", _("mount: failed with nfs mount version 4, trying 3..\n"));
      record_version = 3;
      continue;
    }
    return diagnose_mount_failure(settings, failure);
  }
}

}  // namespace tarnwick
