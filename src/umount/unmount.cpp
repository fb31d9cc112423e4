// SPDX-License-Identifier: MIT
#include "umount/unmount.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "support/caller_access.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/signal_mask.h"
#include "support/text.h"
#include "tables/mount_chain.h"
#include "tables/mount_info.h"
#include "tables/mtab_update.h"
#include "umount/user_unmount.h"

namespace tarnwick {

namespace {

int kernel_remount_read_only(const std::string& spec, const std::string& node) {
  return ::mount(spec.c_str(), node.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
}

std::optional<std::string> tell_nfs_server(const NfsUnmountNotice& notice) {
  return send_unmount_notice(notice, UNMOUNT_NOTICE_MS);
}

// Whether /etc/mtab is to be changed for the records of this run: never
// with -n, and only where it is a regular file this process may write (a
// missing table is not created, a link to the kernel's list not followed).
bool records_kept(UnmountRun& run) {
  return !run.settings.nomtab && mtab_regular_and_writable(run.tables);
}

// The kernel's refusal of `node`, said as the user reads it; under -q
// nothing is said of a node that is not mounted.
void report_unmount_failure(const UnmountSettings& settings, const std::string& node,
                            int error_number) {
  switch (error_number) {
    case EBUSY: error(_("umount: %s: device is busy"), node.c_str()); break;
    case EINVAL:
      if (!settings.quiet) error(_("umount: %s: not mounted"), node.c_str());
      break;
    case ENOENT: error(_("umount: %s: not found"), node.c_str()); break;
    case EPERM: error(_("umount: %s: must be superuser to umount"), node.c_str()); break;
    default: error(_("umount: %s: %s"), node.c_str(), system_error_text(error_number));
  }
}

// Takes `record` out of /etc/mtab: 0, or EXIT_FILEIO when it stays there
// (reported). Where /etc/mtab is a link to the kernel's list there is no
// record to drop here; the side table's line goes with forget_side_line.
int forget_record(UnmountRun& run, const MountEntry& record) {
  if (!records_kept(run)) return 0;
  return mtab_remove(run.tables, record, run.settings.verbose) == TableUpdate::done ? 0
                                                                                  : EXIT_FILEIO;
}

// What our side table says of the mount on an unmount's node: that mount's
// ID and its line, when the table is in use and has one.
struct SideLine {
  bool in_use = false;
  std::optional<MountId> id;
  std::optional<SideRecord> line;
};

// `record` with what a regular /etc/mtab would have said of it beside the
// kernel's options: the "x-" items and "user=" of its line. The kernel's
// own options never name the user who mounted: a "user=" among them (a
// file system's own option) is left out.
MountEntry with_side_options(MountEntry record, const std::optional<SideRecord>& line) {
  std::string options;
  for_each_item(record.opts, ',', [&](std::string_view item) {
    if (starts_with(item, "user=")) return;
    if (!options.empty()) options += ',';
    options += item;
  });
  record.opts = line ? with_side_items(std::move(options), *line) : std::move(options);
  return record;
}

// Takes the side table's line of the unmounted mount out: 0, or EXIT_FILEIO
// when it stays there (reported). Never with -n.
int forget_side_line(UnmountRun& run, const SideLine& side) {
  if (run.settings.nomtab || !side.line) return 0;
  return run.tables.side.remove(*side.id, run.settings.verbose) == TableUpdate::done ? 0
                                                                                     : EXIT_FILEIO;
}

// The ID of the mount on `node` and its line in the side table. A caller
// who is not root reaches the node as pin_recorded_mount does (the
// directory holding it opened as the caller, through no symbolic link);
// the ID found so is then the identity pin_recorded_mount holds the mount
// to, so that the line, the rules and the kernel call concern one mount.
SideLine find_side_line(UnmountRun& run, const std::string& node) {
  SideLine side;
  side.in_use = run.side_table_in_use();
  if (!side.in_use) return side;
  if (run.settings.restricted) {
    CallerFsIdentity as_caller;
    std::optional<PathInDirectory> parent = open_parent_without_symlinks(node);
    if (parent) side.id = mount_id_at(parent->directory.get(), parent->name.c_str(), true);
  } else {
    side.id = mount_id_at(AT_FDCWD, node.c_str(), true);
  }
  if (side.id)
    if (const SideRecord* found = run.tables.side.find(*side.id)) side.line = *found;
  return side;
}

// The identity of the mount a side-table line describes, as the unmount
// checks hold a mount to: its reusable ID (the one statx and mountinfo
// show) and its loop binding's backing file. Absent fields where the line
// has none, or its mount is gone.
RecordIdentity side_identity(const SideRecord& line) {
  RecordIdentity identity;
  MountsNow now;
  identity.mount_id = now.reusable_id(line.id, line.node, line.source);
  if (!identity.mount_id) identity.mount_id = 0;  // a mount that is gone matches none
  if (line.backing)
    identity.loop_backing = FileIdentity{makedev(line.backing->major, line.backing->minor),
                                         static_cast<ino_t>(line.backing->inode)};
  return identity;
}

// The loop bindings an unmount of `record` is to release afterwards, looked
// at before its kernel call: the "loop=" device the mount bound, and for
// root with -d a loop device that is the spec itself. For a caller who is
// not root, only the record's own device, and only while it is bound to the
// file the record names; `refused` is set when it is bound to another (the
// mount on it is then not the caller's to unmount either).
std::vector<LoopBinding> bindings_to_release(UnmountRun& run, const MountEntry& record,
                                             const RecordIdentity& identity,
                                             const std::optional<SideRecord>& line,
                                             bool& refused) {
  const UnmountSettings& settings = run.settings;
  std::vector<std::string> devices;
  std::optional<std::string> bound = option_value(record.opts, "loop");
  if (bound) devices.push_back(*bound);
  // The side table's loop= stands for the record's where /etc/mtab is a
  // link; it is released only while bound to the file the line names.
  bool from_line = !bound && line && line->loop;
  if (from_line) {
    bound = line->loop;
    devices.push_back(*line->loop);
  }
  if (!settings.restricted && settings.release_loop && is_loop_device(record.spec) &&
      (!bound || *bound != record.spec))
    devices.push_back(record.spec);
  std::vector<LoopBinding> bindings;
  for (const std::string& device : devices) {
    std::optional<LoopBinding> binding = run.look_at_loop(device);
    if (!binding) continue;
    if (settings.restricted && binding->bound &&
        binding->backing != expected_loop_backing(record, identity)) {
      refused = true;
      return {};
    }
    if (from_line && device == *bound && binding->bound &&
        (!identity.loop_backing || binding->backing != *identity.loop_backing))
      continue;
    bindings.push_back(std::move(*binding));
  }
  return bindings;
}

// Releases the bindings looked at before the unmount. One the kernel lets go
// of by itself (autoclear), or that was free already, gets no call at all:
// by now the device may be bound again, to someone else's file.
void release_loop_devices(UnmountRun& run, std::vector<LoopBinding>& bindings) {
  for (LoopBinding& binding : bindings) {
    bool released = !binding.bound || binding.autoclear ||
                    run.release_loop(binding) != LoopRelease::failed;
    if (released && run.settings.verbose)
      std::printf(_("umount: %s: loop device released\n"), binding.device.c_str());
  }
}

// Tells the NFS server of a v2/v3 mount that it is gone; said only with -v
// when the server could not be told.
void tell_server_of(UnmountRun& run, const MountEntry& record) {
  std::optional<NfsUnmountNotice> notice = nfs_unmount_notice(record.type, record.spec, record.opts);
  if (!notice) return;
  std::optional<std::string> failure = run.tell_server(*notice);
  if (failure && run.settings.verbose)
    std::printf(_("umount: %s: could not tell the server: %s\n"), record.spec.c_str(),
                failure->c_str());
}

// The helper program /sbin/umount.<type>, when there is one for the
// record's type: its exit status; absent when the unmount goes on by
// itself.
std::optional<int> run_unmount_helper(UnmountRun& run, const std::string& node,
                                      const std::optional<MountEntry>& record,
                                      const std::optional<SideRecord>& line) {
  const UnmountSettings& settings = run.settings;
  if (!settings.use_helpers || !record) return std::nullopt;
  // The type whose mount helper made the mount names its unmount helper
  // first: the kernel's type of a helper's mount is often another.
  std::optional<std::string> path;
  std::string type;
  if (line && line->helper) {
    type = *line->helper;
    path = run.helpers.find(type);
  }
  if (!path && !record->type.empty()) {
    type = record->type;
    path = run.helpers.find(type);
  }
  if (!path) return std::nullopt;
  // The helper never writes /etc/mtab: the record is this command's to
  // remove once the helper succeeded.
  std::vector<std::string> words = {*path, node, "-n"};
  if (settings.verbose) words.push_back("-v");
  if (settings.force) words.push_back("-f");
  if (settings.lazy) words.push_back("-l");
  for (std::string& word : run.helpers.type_words(*path, type))
    words.push_back(std::move(word));
  std::optional<int> status = run_helper_program(words);
  if (!status) {
    error(_("umount: cannot fork: %s"), system_error_text(errno));
    return EXIT_FAIL;
  }
  return status;
}

// The unmount of `node`, with `record`, the record that names it (absent
// when the table has none).
UnmountResult unmount_node(UnmountRun& run, const std::string& node,
                           const std::optional<MountEntry>& record) {
  const UnmountSettings& settings = run.settings;
  SideLine side = find_side_line(run, node);
  if (settings.restricted && record) {
    // Where the kernel's table stands in for /etc/mtab, "user=" comes from
    // the line of the very mount on the node, or from nowhere.
    std::optional<int> refused =
        check_user_unmount(run.tables, side.in_use ? with_side_options(*record, side.line) : *record);
    if (refused) return {*refused, false, false};
  }

  std::optional<int> helper_status;
  if (!settings.fake) helper_status = run_unmount_helper(run, node, record, side.line);
  if (helper_status) {
    if (*helper_status != 0) return {*helper_status, false, false};
    mask_all_signals(SIG_BLOCK);
    int status = forget_record(run, *record) | forget_side_line(run, side);
    mask_all_signals(SIG_UNBLOCK);
    return {status, true, true};
  }

  // --fake: a mount some other program took away (a FUSE file system's
  // own unmount, say) leaves only its record for this command to drop.
  if (settings.fake) {
    if (!record) {
      report_unmount_failure(settings, node, EINVAL);
      return {EXIT_FAIL, false, false};
    }
    mask_all_signals(SIG_BLOCK);
    int status = forget_record(run, *record) | forget_side_line(run, side);
    mask_all_signals(SIG_UNBLOCK);
    if (settings.verbose) std::printf(_("umount: %s unmounted\n"), node.c_str());
    return {status, true, true};
  }

  // For a caller who is not root the kernel is given the node only through
  // the directory pinned as the caller, and only once the mount found there
  // is the recorded one; with UMOUNT_NOFOLLOW the node itself must not be a
  // link either.
  RecordIdentity identity = record ? run.recorded_identity(*record) : RecordIdentity{};
  if (side.line) identity = side_identity(*side.line);
  UniqueFd pinned;
  std::optional<std::string> target = node;
  int shortage = 0;
  if (settings.restricted) target = pin_recorded_mount(*record, identity, pinned, shortage);
  if (!target && shortage != 0) {
    report_unmount_failure(settings, node, shortage);
    return {EXIT_FAIL, false, false};
  }
  if (!target) return {refuse_user_unmount(*record), false, false};
  bool refused = false;
  std::vector<LoopBinding> bindings =
      record ? bindings_to_release(run, *record, identity, side.line, refused)
             : std::vector<LoopBinding>{};
  if (refused) return {refuse_user_unmount(*record), false, false};
  int flags = (settings.force ? MNT_FORCE : 0) | (settings.lazy ? MNT_DETACH : 0) |
              (settings.restricted ? UMOUNT_NOFOLLOW : 0);

  // From the kernel call until /etc/mtab is updated nothing may stop the
  // program: an unmount whose record stays would be left behind.
  mask_all_signals(SIG_BLOCK);
  if (run.kernel_unmount(*target, flags) == 0) {
    int status = (record ? forget_record(run, *record) : 0) | forget_side_line(run, side);
    mask_all_signals(SIG_UNBLOCK);
    if (settings.verbose) std::printf(_("umount: %s unmounted\n"), node.c_str());
    if (record) {
      release_loop_devices(run, bindings);
      tell_server_of(run, *record);
    }
    return {status, true, true};
  }
  int refusal = errno;

  if (refusal == EBUSY && settings.read_only &&
      run.remount_read_only(record ? record->spec : "none", node) == 0) {
    error(_("umount: %s busy - remounted read-only"), node.c_str());
    int status = 0;
    if (record && records_kept(run)) {
      MountEntry changed = *record;
      changed.opts = read_only_options(record->opts);
      if (mtab_rewrite(run.tables, record->node, changed, settings.verbose) != TableUpdate::done)
        status = EXIT_FILEIO;
    }
    mask_all_signals(SIG_UNBLOCK);
    return {status, true, false};
  }

  report_unmount_failure(settings, node, refusal);
  int status = EXIT_FAIL;
  // A record the kernel knows nothing of is stale: it goes, so that the
  // table tells the truth again. The unmount still counts as failed.
  bool stale = refusal == EINVAL && record;
  if (stale) status |= forget_record(run, *record);
  mask_all_signals(SIG_UNBLOCK);
  return {status, false, stale};
}

// The operand as the tables name it: canonical, unless -c takes it as
// given (a FUSE program's call names the node exactly as it recorded it).
std::string operand_name(const UnmountSettings& settings, const std::string& operand) {
  return settings.no_canonicalize ? operand : canonical_path(operand);
}

UnmountResult not_mounted(const UnmountSettings& settings, const std::string& name) {
  report_unmount_failure(settings, name, EINVAL);
  return {EXIT_FAIL, false, false};
}

// The unmount of the mount on `mount_point`, a name from the kernel's list,
// with the last record of that node when there is one.
UnmountResult unmount_mount_point(UnmountRun& run, const std::string& mount_point) {
  const TableImage& table = run.table();
  MountEntryView entry;
  for (std::size_t index = table.count(); index-- > 0;)
    if (table.view(index, entry) && entry.node == mount_point) return unmount_record(run, index);
  return unmount_node(run, mount_point, std::nullopt);
}

// The file system that `name` names: the one mounted last on it as a mount
// point, or the block device it is.
std::optional<dev_t> mounted_device(const std::vector<MountInfo>& mounts,
                                    const std::string& name) {
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
    if (mount->point == name) return mount->device;
  struct stat info;
  if (stat(name.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) return info.st_rdev;
  return std::nullopt;
}

}  // namespace

UnmountRun::UnmountRun(const UnmountSettings& command_settings)
    : settings(command_settings),
      table([this]() -> TableImage& { return unmount_image(tables); }),
      kernel_unmount(tarnwick::kernel_unmount),
      remount_read_only(kernel_remount_read_only),
      recorded_identity([](const MountEntry&) { return RecordIdentity{}; }),
      look_at_loop([](const std::string& device) {
        return look_at_loop_binding(kernel_loop_ioctl, device);
      }),
      release_loop([](LoopBinding& binding) {
        return release_loop_binding(kernel_loop_ioctl, binding);
      }),
      tell_server(tell_nfs_server),
      side_table_in_use([this] { return mtab_is_symlink(tables); }) {}

UnmountResult unmount_operand(UnmountRun& run, const std::string& operand) {
  std::string name = operand_name(run.settings, operand);
  if (std::optional<std::size_t> record = run.table().last_mounted(name))
    return unmount_record(run, *record);
  if (run.settings.restricted) {
    if (!run.settings.quiet)
      error(_("umount: %s is not mounted (according to mtab)"), name.c_str());
    return {EXIT_USAGE, false};
  }
  return unmount_node(run, name, std::nullopt);
}

UnmountResult unmount_tree(UnmountRun& run, const std::string& operand) {
  std::string name = operand_name(run.settings, operand);
  std::vector<MountInfo> mounts = read_mount_info();
  std::vector<const MountInfo*> tree = mount_tree(mounts, name);
  if (tree.empty()) {
    // A device names the tree on the node it is recorded on.
    if (std::optional<std::size_t> record = run.table().last_mounted(name))
      tree = mount_tree(mounts, run.table().entry(*record).node);
  }
  if (tree.empty()) return not_mounted(run.settings, name);
  UnmountResult result;
  for (const MountInfo* mount : tree) {
    result = unmount_mount_point(run, mount->point);
    if (!result.unmounted) break;
  }
  return result;
}

UnmountResult unmount_all_targets(UnmountRun& run, const std::string& operand) {
  std::string name = operand_name(run.settings, operand);
  std::vector<MountInfo> mounts = read_mount_info();
  std::optional<dev_t> device = mounted_device(mounts, name);
  if (!device) {
    if (std::optional<std::size_t> record = run.table().last_mounted(name))
      device = mounted_device(mounts, run.table().entry(*record).node);
  }
  std::vector<const MountInfo*> targets;
  if (device) targets = mounts_of_device(mounts, *device);
  if (targets.empty()) return not_mounted(run.settings, name);
  UnmountResult all{0, true, true};
  for (const MountInfo* mount : targets) {
    UnmountResult result = unmount_mount_point(run, mount->point);
    all.status |= result.status;
    all.unmounted = all.unmounted && result.unmounted;
    all.record_gone = all.record_gone && result.record_gone;
  }
  return all;
}

UnmountResult unmount_record(UnmountRun& run, std::size_t index) {
  const MountEntry mounted = run.table().entry(index);
  UnmountResult result = unmount_node(run, mounted.node, mounted);
  // Later operands of this run must find what is really there now (the
  // mount underneath, say).
  if (result.record_gone) run.table().remove(index);
  return result;
}

std::string read_only_options(const std::string& options) {
  std::string result = "ro";
  for_each_item(options, ',', [&](std::string_view item) {
    if (item == "ro" || item == "rw") return;
    result += ',';
    result += item;
  });
  return result;
}

}  // namespace tarnwick
