// SPDX-License-Identifier: MIT
#include "driver/verify.h"

#include <linux/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <unordered_map>

#include "driver/kernel_call.h"
#include "driver/helpers.h"
#include "driver/kernel_words.h"
#include "driver/options.h"
#include "driver/volume_lookup.h"
#include "fsid/probe.h"
#include "loop/loop_ioctl.h"
#include "fsid/type_trial.h"
#include "support/exit_status.h"
#include "support/file_text.h"
#include "support/handles.h"
#include "support/helper_program.h"
#include "support/messages.h"
#include "driver/settings.h"
#include "support/text.h"
#include "tables/user_entry.h"

namespace tarnwick {

namespace {

// Names the kernel gives one file system under several types: a table that
// says one of them holds a volume the probe calls another.
// Unused places are empty.
constexpr std::array<std::array<std::string_view, 3>, 4> TYPE_FAMILIES = {{
    {"ext2", "ext3", "ext4"},
    {"vfat", "msdos", "fat"},
    {"ntfs", "ntfs3", ""},
    {"iso9660", "udf", ""},
}};

// The option words a swap entry has a use for; anything else in its options
// does nothing.
constexpr std::string_view SWAP_WORDS[] = {"sw", "defaults", "auto", "noauto", "nofail", "discard"};

// Equal names match before the table is consulted, so a type in no family still matches itself.
// Otherwise both names must turn up in one row: "ext3" and "ext4" match, "ntfs" and "vfat" do not.
bool same_family(std::string_view a, std::string_view b) {
  if (a == b) return true;
  for (const auto& family : TYPE_FAMILIES) {
    bool has_a = false;
    bool has_b = false;
    for (std::string_view name : family) {
      // Without this skip an empty type name would match the padding of the shorter rows.
      if (name.empty()) continue;
      has_a |= name == a;
      has_b |= name == b;
    }
    if (has_a && has_b) return true;
  }
  return false;
}

// Returns owned copies, so the result does not depend on the text it was split from. Empty items
// are dropped: "ext4,,vfat" gives two items, and an empty list gives an empty vector, which the
// checks read as "no type named".
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> items;
  for_each_item(list, ',', [&](std::string_view item) {
    if (!item.empty()) items.emplace_back(item);
  });
  return items;
}

bool is_network_type(std::string_view type) {
  return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "smbfs";
}

// The dot is part of the prefix, so "fuse.sshfs" counts but a name that merely begins with "fuse"
// does not.
bool is_fuse_type(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || starts_with(type, "fuse.") ||
         starts_with(type, "fuseblk.");
}

// Keywords must match whole, while items with a value are recognised by prefix: "pri=5" and
// "discard=once" have a use, "noatime" has none.
bool option_does_nothing_for_swap(std::string_view item) {
  for (std::string_view word : SWAP_WORDS)
    if (item == word) return false;
  return !(starts_with(item, "pri=") || starts_with(item, "discard=") || starts_with(item, "x-") ||
           starts_with(item, "X-") || starts_with(item, "comment="));
}

// Checks one entry, once: run() moves problems_ out, so a second call would not start from a clean
// state. The checks share parsed_, types_ and device_, which must be filled in the order run()
// keeps. The object holds references only, so entry, settings and world must outlive it.
class EntryCheck {
 public:
  EntryCheck(const MountEntry& entry, const VerifySettings& settings, VerifyWorld& world)
      : entry_(entry), settings_(settings), world_(world) {}

  std::vector<VerifyProblem> run() {
    // Returns before anything is parsed; parsed_ and types_ stay at their defaults, so
    // check_ignored_options() may look only at the raw option text.
    if (entry_.type == "ignore") {
      check_ignored_options();
      return std::move(problems_);
    }
    parsed_ = parse_mount_options(entry_.opts, CommandSettings{});
    types_ = split_list(entry_.type);
    // Compares the whole type text, so a list that merely contains "swap" goes through the
    // ordinary checks. A swap entry has its source and options looked at, but not its node or
    // passno.
    if (entry_.type == "swap") {
      check_source();
      check_swap_options();
      return std::move(problems_);
    }
    // check_source() must come before check_types(), which probes the device_ it finds. The order
    // of the calls is also the order in which problems are printed.
    check_source();
    check_node();
    check_types();
    check_options();
    check_user_rules();
    check_passno();
    return std::move(problems_);
  }

 private:
  // Inside the class this hides the free function error() that verify_fstab() calls with a format;
  // here the message is already formatted. The true marks a problem that makes the whole run fail.
  void error(std::string message) { problems_.push_back({true, std::move(message)}); }
  void warning(std::string message) { problems_.push_back({false, std::move(message)}); }

  bool is_bind() const { return (parsed_.flags & MS_BIND) != 0; }
  // Either sign is enough: the flag on its own, or a stored loop value without the flag.
  bool is_loop() const { return (parsed_.flags & OPT_LOOP) != 0 || parsed_.values.loop.has_value(); }

  // The one type named, for the checks that need to know it; absent for
  // "auto", an empty type or a list.
  std::optional<std::string> single_type() const {
    if (types_.size() != 1 || types_[0] == "auto") return std::nullopt;
    return types_[0];
  }

  // True when the table's type says the source is not a device: a file
  // system the kernel lists as "nodev", a FUSE type, or a network one.
  bool source_is_no_device() const {
    for (const std::string& type : types_) {
      if (is_fuse_type(type) || is_network_type(type)) return true;
      // The answer has three states. Only a definite "takes no device" counts here; a type the
      // kernel does not list gives an absent answer and is still expected to have a block device.
      // One such type in a list decides for the whole list.
      if (std::optional<bool> needs = world_.kernel_type_needs_device(type); needs && !*needs)
        return true;
    }
    return false;
  }

  void check_ignored_options() {
    if (!entry_.opts.empty() && entry_.opts != "defaults")
      warning(_("the entry is of type ignore: its options do nothing"));
  }

  void check_swap_options() {
    for (const std::string& item : split_list(entry_.opts))
      if (option_does_nothing_for_swap(item))
        warning(format_message(_("%s does nothing for a swap entry"), item.c_str()));
  }

  // Sorts the source into a volume name, a network form or a path, and applies the rules of that
  // form alone. device_ is set only when a single usable device or loop file was found; after an
  // error it stays absent, which makes check_types() skip the probe.
  void check_source() {
    const std::string& spec = entry_.spec;
    if (std::optional<VolumeSpec> volume = volume_spec(spec)) {
      // The form of the name needs nothing but its text, so it is checked before the return for
      // restricted callers and swap entries. Only the two UUID kinds can fail it; every label
      // passes.
      if (!volume_name_well_formed(*volume)) {
        error(format_message(_("%s is not well formed"), spec.c_str()));
        return;
      }
      // The device scan reads the volumes mount can mount; swap areas are
      // swapon's to find.
      if (settings_.restricted || entry_.type == "swap") return;
      // Whether this is a user entry changes the answer: for other entries find_volume() leaves
      // out loop devices whose backing file is not known to belong to root.
      std::vector<std::string> found =
          world_.volume_devices(spec, names_user_mount(entry_.opts));
      if (found.empty()) {
        error(format_message(_("%s: no device carries it"), spec.c_str()));
      } else if (found.size() > 1) {
        // With two carriers it is open which one a mount would get, so device_ stays absent and
        // neither is probed.
        error(format_message(_("%s occurs on both %s and %s"), spec.c_str(), found[0].c_str(),
                             found[1].c_str()));
      } else {
        device_ = found[0];
      }
      return;
    }
    // A single named type decides the form. The text is consulted only when the type field is
    // empty: "server:/export" then counts as NFS and "//host/share" as SMB. For "auto" or a list
    // both forms are false, and the source goes on to the path checks.
    std::optional<std::string> type = single_type();
    bool nfs_form = type ? (*type == "nfs" || *type == "nfs4")
                         : (types_.empty() && spec.find(':') != std::string::npos);
    bool smb_form = type ? (*type == "cifs" || *type == "smb3" || *type == "smbfs")
                         : (types_.empty() && starts_with(spec, "//"));
    if (nfs_form) {
      check_host_dir();
      return;
    }
    if (smb_form) {
      check_host_share();
      return;
    }
    if (!starts_with(spec, "/")) return;  // "none", "proc", "tmpfs": names no file

    PathKind kind = world_.path_kind(spec);
    // The path could not be examined, for instance for lack of permission, so nothing can be said
    // about it either way.
    if (kind == PathKind::unreadable) return;
    // Whatever exists can be bound, file or directory, so the kind does not matter beyond
    // "missing". device_ stays absent, as there is no file system to probe.
    if (is_bind()) {
      if (kind == PathKind::missing)
        error(format_message(_("%s does not exist"), spec.c_str()));
      return;
    }
    if (is_loop()) {
      if (kind == PathKind::missing) {
        error(format_message(_("%s does not exist"), spec.c_str()));
      } else if (kind != PathKind::regular_file && kind != PathKind::block_device) {
        error(format_message(_("%s is neither a regular file nor a block device"), spec.c_str()));
      } else if (!world_.readable(spec)) {
        error(format_message(_("%s cannot be read"), spec.c_str()));
      } else {
        // The backing file stands in for the device, so check_types() compares the table's type
        // with the contents of the file.
        device_ = spec;
      }
      return;
    }
    // Comes after the bind and loop cases, whose source must exist whatever the type says. For a
    // type such as tmpfs a path in this field is only a label, so a missing one is no error.
    if (source_is_no_device()) return;
    switch (kind) {
      case PathKind::missing:
        error(format_message(_("%s does not exist"), spec.c_str()));
        break;
      case PathKind::block_device:
        device_ = spec;
        break;
      case PathKind::regular_file:
        error(format_message(_("%s is a regular file, not a block device (loop is not given)"),
                             spec.c_str()));
        break;
      // Directories and other kinds such as character devices end here; unreadable has already
      // returned above.
      default:
        error(format_message(_("%s is not a block device"), spec.c_str()));
    }
  }

  // host:dir, or [address]:dir for an IPv6 address.
  void check_host_dir() {
    const std::string& spec = entry_.spec;
    std::size_t colon = spec.find(':');
    // An IPv6 address has colons of its own, so the separator is the colon right after the
    // bracket. In "[fe80::1]:/srv" the bracket closes at 8 and the colon is at 9, which passes;
    // "[fe80::1]x:/srv" has it at 10 and is refused.
    if (starts_with(spec, "[")) {
      std::size_t close = spec.find(']');
      colon = close == std::string::npos ? std::string::npos : spec.find(':', close);
      // Without a closing bracket close is npos and close + 1 wraps to 0; colon is npos then too,
      // so the test still ends in npos and the error below.
      if (colon != close + 1) colon = std::string::npos;
    }
    // Both sides need at least one character: ":/srv" fails with the colon at 0, and "host:" fails
    // because the colon at 4 is the last of 5 characters.
    if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size())
      error(format_message(_("%s is not in host:dir format"), entry_.spec.c_str()));
  }

  // //host/share
  void check_host_share() {
    std::string_view rest(entry_.spec);
    bool ok = starts_with(rest, "//");
    if (ok) {
      rest.remove_prefix(2);
      std::size_t slash = rest.find('/');
      // Host and share must both be non-empty. "//host/share" leaves "host/share" with the slash
      // at 4 of 10 characters; "///share" has it at 0, and "//host/" has nothing after it.
      ok = slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size();
    }
    if (!ok) error(format_message(_("%s is not in //host/share format"), entry_.spec.c_str()));
  }

  // X-mount.mkdir, or its older spelling x-mount.mkdir.
  bool makes_mount_point() const { return parsed_.fstab_only.mkdir.has_value(); }

  void check_node() {
    const std::string& node = entry_.node;
    if (!starts_with(node, "/")) {
      error(_("the mount point is not an absolute path"));
      return;
    }
    switch (world_.path_kind(node)) {
      case PathKind::missing:
        if (!makes_mount_point()) error(_("the mount point does not exist"));
        break;
      case PathKind::directory:
      case PathKind::unreadable:
        break;
      // For a bind the source is looked at again: only a directory source is refused here. A
      // source that is missing passes, since check_source() has reported that already.
      default:
        // A bind of a file goes onto a file.
        if (!is_bind() || world_.path_kind(entry_.spec) == PathKind::directory)
          error(_("the mount point is not a directory"));
    }
  }

  void check_types() {
    // A bind or a move names no file-system type of its own.
    if ((parsed_.flags & (MS_BIND | MS_MOVE)) != 0) return;
    for (const std::string& type : types_) {
      if (type == "auto") continue;
      // One source that knows the name is enough, and the later ones are asked only when the
      // earlier ones do not. The module lookup comes last; in the system's world its first use
      // reads a whole file. In a list each unknown type gets an error of its own.
      bool known = world_.kernel_type_needs_device(type).has_value() || world_.has_helper(type) ||
                   world_.probe_knows(type) || world_.kernel_can_load(type);
      if (!known) error(format_message(_("unknown file-system type %s"), type.c_str()));
    }
    // The comparison needs a device found by check_source(), the right to read it, and a type that
    // claims something about its contents.
    if (!device_ || settings_.restricted || types_.empty() || entry_.type == "auto") return;
    std::optional<std::string> held = world_.probe(*device_);
    // A device without a recognised signature contradicts nothing, so it is not reported.
    if (!held) return;
    // One fitting type in the list settles it: "ext3,vfat" over a device that holds ext4 passes
    // through the ext family. A FUSE type fits whatever the probe says, since its name need not be
    // that of the on-disk format.
    for (const std::string& type : types_)
      if (type == "auto" || same_family(type, *held) || is_fuse_type(type)) return;
    error(format_message(_("fstab says %s, %s holds %s"), entry_.type.c_str(), device_->c_str(),
                         held->c_str()));
  }

  // The type whose parser the kernel can be asked: one named type the
  // kernel lists, with no helper program to take the options instead.
  std::optional<std::string> kernel_parsed_type() const {
    std::optional<std::string> type = single_type();
    if (!type || settings_.restricted || is_bind() || (parsed_.flags & MS_REMOUNT) != 0)
      return std::nullopt;
    // Opening a context for an unlisted type could make the kernel load a module, so such types
    // are left to the spelling check alone.
    if (!world_.kernel_type_needs_device(*type).has_value() || world_.has_helper(*type))
      return std::nullopt;
    return type;
  }

  void check_options() {
    const std::vector<std::string_view> words = command_option_words();
    std::optional<std::string> kernel_type = kernel_parsed_type();
    // This copy must live until the loop ends: the mount call below holds a bare pointer into its
    // text.
    std::optional<std::string> data = parsed_.extra;
    if (!data || data->empty()) return;
    // The plan splits the items as the kernel call would; a type whose data
    // the kernel reads whole gets none.
    MountCall call{entry_.spec, entry_.node, kernel_type, 0, data->c_str()};
    std::optional<ContextMount> plan;
    // When no plan comes back, every answer in the loop stays absent and the items are judged by
    // spelling alone.
    if (kernel_type) plan = plan_context_mount(call);
    for (const std::string& item : split_list(*data)) {
      // Splits at the first "=", so "a=b=c" has the key "a" and the value "b=c". "size=" has an
      // empty value, which is not the same as none: the kernel is offered a string in the first
      // case and a flag in the second.
      std::size_t equals = item.find('=');
      std::string key = item.substr(0, equals);
      std::optional<std::string> value;
      if (equals != std::string::npos) value = item.substr(equals + 1);
      // A slip is looked for among words of its own shape: "ofset=" among
      // the value options, "relatim" among the keywords.
      std::string shape = equals == std::string::npos ? item : key + "=";
      std::optional<std::string_view> near = nearest_word(shape, words);
      std::optional<OptionRefusal> answer;
      if (plan) answer = world_.kernel_takes_option(*kernel_type, key, value);
      // The outer optional says whether the kernel was asked, the inner one whether it refused. A
      // refusal is always an error, with the near word added if there is one. An item the kernel
      // accepted is left alone even if it resembles a known word; that resemblance counts by
      // itself only when the kernel was not asked.
      if (answer && *answer) {
        if (near)
          error(format_message(_("%s: did you mean %s? (kernel: %s)"), item.c_str(),
                               std::string(*near).c_str(), (*answer)->c_str()));
        else
          error(format_message(_("kernel: %s"), (*answer)->c_str()));
      } else if (!answer && near) {
        error(format_message(_("%s: did you mean %s?"), item.c_str(), std::string(*near).c_str()));
      }
    }
  }

  // A user entry asks for suid, dev or exec before "user", which forces the
  // opposite: what the table says is not what a user's mount gets.
  void check_user_rules() {
    if (!names_user_mount(entry_.opts)) return;
    struct Word {
      std::string_view word;
      std::string_view forced;
      MountFlags flag;
    };
    // Each row pairs the word asked for with the opposite word and the flag that is set when the
    // opposite wins.
    constexpr Word words[] = {{"suid", "nosuid", MS_NOSUID},
                              {"dev", "nodev", MS_NODEV},
                              {"exec", "noexec", MS_NOEXEC}};
    std::string forced;
    for (const Word& row : words) {
      bool asked = false;
      for_each_item(entry_.opts, ',', [&](std::string_view item) { asked |= item == row.word; });
      // Positions are not compared; the final flags already show who won. For "suid,user"
      // MS_NOSUID is set although suid was asked for, so it is reported; for "user,suid" the later
      // word has cleared the flag and nothing is said.
      if (asked && (parsed_.flags & row.flag) != 0) {
        if (!forced.empty()) forced += ',';
        forced += row.forced;
      }
    }
    if (!forced.empty())
      warning(format_message(_("a user's mount of this entry is forced to %s"), forced.c_str()));
  }

  void check_passno() {
    // Zero or less asks for no check at boot, so there is nothing to compare.
    if (entry_.passno <= 0) return;
    std::optional<std::string> type = single_type();
    if (is_bind()) {
      warning(format_message(_("passno %d on a bind mount, which no checker checks"),
                             static_cast<int>(entry_.passno)));
    } else if (type && !world_.has_checker(*type)) {
      // Needs a single named type: for "auto" or a list it is not known which checker would run,
      // so nothing is said.
      warning(format_message(_("passno %d, but there is no checker fsck.%s"),
                             static_cast<int>(entry_.passno), type->c_str()));
    }
  }

  // Held by reference, not copied; verify_entry() uses the object within one expression, so its
  // arguments outlive it.
  const MountEntry& entry_;
  const VerifySettings& settings_;
  VerifyWorld& world_;
  ParsedOptions parsed_;
  // Empty when the entry names no type; "auto" is kept as an ordinary item, so the checks have to
  // test for it.
  std::vector<std::string> types_;
  std::optional<std::string> device_;  // the device (or loop file) found for the source
  std::vector<VerifyProblem> problems_;
};

// Names are compared as plain text, with no path clean-up: "/data/" does not select an entry whose
// node is "/data".
bool entry_named(const MountEntry& entry, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  for (const std::string& name : names)
    if (name == entry.node || name == entry.spec) return true;
  return false;
}

// Tells which entries take part in the duplicate check. Swap and ignore entries mount nothing, and
// a node such as "none" may occur many times without a clash.
bool takes_a_mount_point(const MountEntry& entry) {
  return entry.type != "swap" && entry.type != "ignore" && starts_with(entry.node, "/");
}

// Errors can outnumber entries: one entry may have several, and a requested name that was not
// found adds an error without an entry.
struct Tally {
  int entries = 0;
  int errors = 0;
  int warnings = 0;
};

void print_problem(int line, const std::string& node, const VerifyProblem& problem, Tally& tally) {
  std::string shown = printable(node);
  if (problem.error) {
    ++tally.errors;
    std::printf("%d: %s: %s\n", line, shown.c_str(), problem.message.c_str());
  } else {
    ++tally.warnings;
    std::printf(_("%d: %s: warning: %s\n"), line, shown.c_str(), problem.message.c_str());
  }
}

// The three parts make up one line, so only the last ends in a newline. The singular is for
// exactly one; zero takes the plural, as in "0 errors".
void print_summary(const Tally& tally) {
  std::printf(tally.entries == 1 ? _("%d entry checked") : _("%d entries checked"), tally.entries);
  std::printf(tally.errors == 1 ? _(", %d error") : _(", %d errors"), tally.errors);
  std::printf(tally.warnings == 1 ? _(", %d warning\n") : _(", %d warnings\n"), tally.warnings);
}

// /proc/filesystems as a map from type to whether it takes a device; read
// once per run.
std::shared_ptr<std::unordered_map<std::string, bool>> read_kernel_types() {
  auto types = std::make_shared<std::unordered_map<std::string, bool>>();
  // If the file cannot be read the map is empty, and every type then counts as not listed.
  std::string text = read_file_text(PROC_FILESYSTEMS).value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string line(rest.substr(0, newline));
    // A last line without a newline consumes all that is left, which ends the loop.
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    bool nodev = starts_with(line, "nodev");
    std::size_t end = line.find_last_not_of(" \t");
    if (end == std::string::npos) continue;
    std::size_t start = line.find_last_of(" \t", end);
    // Takes the last word of the line. In "nodev\ttmpfs" the word ends at 10 and the tab is at 5,
    // so the name is the 5 characters from 6. A line with no "nodev" starts with the tab and works
    // the same way.
    std::string name = line.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
    // A line that holds the marker alone names no type.
    if (name.empty() || (nodev && name == "nodev")) continue;
    (*types)[name] = !nodev;
  }
  return types;
}

// The context must still be open, as the kernel's messages are read from it. The error number
// comes in as an argument because that reading may change errno; it is used only when the kernel
// left no message. Several messages are joined with "; ".
OptionRefusal refusal_words(int context, int error_number) {
  std::vector<std::string> lines = read_kernel_lines(context);
  if (lines.empty()) return std::string(system_error_text(error_number));
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += "; ";
    joined += printable(line);
  }
  return joined;
}

}  // namespace

// Each call builds a fresh EntryCheck, so nothing found for one entry carries over to the next.
std::vector<VerifyProblem> verify_entry(const MountEntry& entry, const VerifySettings& settings,
                                        VerifyWorld& world) {
  return EntryCheck(entry, settings, world).run();
}

// Fills in each question with a real system query. Tables that several calls need sit behind
// shared pointers held by the lambdas, so copies of the returned world share them and they live as
// long as the last copy.
VerifyWorld system_verify_world() {
  VerifyWorld world;
  world.path_kind = [](const std::string& path) {
    struct stat info;
    // stat follows symbolic links, so a link to a disk counts as a block device. Only the two
    // errors that prove the path absent give missing; others, such as EACCES, give unreadable,
    // which the checks pass over in silence.
    if (::stat(path.c_str(), &info) != 0)
      return errno == ENOENT || errno == ENOTDIR ? PathKind::missing : PathKind::unreadable;
    if (S_ISDIR(info.st_mode)) return PathKind::directory;
    if (S_ISBLK(info.st_mode)) return PathKind::block_device;
    if (S_ISREG(info.st_mode)) return PathKind::regular_file;
    return PathKind::other;
  };
  // access() goes by the real user ID, not the effective one, so the answer is for the user who
  // ran the command.
  world.readable = [](const std::string& path) { return ::access(path.c_str(), R_OK) == 0; };
  // A snapshot: a type whose module is loaded after this point stays unlisted for the rest of the
  // run.
  auto kernel_types = read_kernel_types();
  world.kernel_type_needs_device = [kernel_types](const std::string& type) -> std::optional<bool> {
    auto found = kernel_types->find(type);
    if (found == kernel_types->end()) return std::nullopt;
    return found->second;
  };
  auto helpers = std::make_shared<HelperPrograms>(MOUNT_HELPER_PREFIX);
  world.has_helper = [helpers](const std::string& type) {
    if (helpers->find(type)) return true;
    // A subtype falls back on its first part: for "fuse.sshfs" without a helper of its own, the
    // helper for "fuse" is looked up.
    std::size_t dot = type.find('.');
    return dot != std::string::npos && helpers->find(type.substr(0, dot)).has_value();
  };
  world.probe_knows = [](const std::string& type) { return probe_can_name(type); };
  auto aliases = std::make_shared<std::optional<std::string>>();
  world.kernel_can_load = [aliases](const std::string& type) {
    // Read on the first question only. A failed read stores an empty text, which still counts as
    // read, so it is not tried again.
    if (!*aliases) {
      utsname release;
      std::string text;
      if (::uname(&release) == 0) {
        text = read_file_text(std::string("/lib/modules/") + release.release + "/modules.alias")
                   .value_or("");
      }
      *aliases = std::move(text);
    }
    // The newline in front and the space behind keep the match to a whole name at the start of a
    // line, so "ext" does not match the alias of "ext4". The first line has no newline before it,
    // hence the second test.
    return (*aliases)->find("\nalias fs-" + type + " ") != std::string::npos ||
           starts_with(**aliases, "alias fs-" + type + " ");
  };
  world.has_checker = [](const std::string& type) {
    // The type is appended to a path below, where a slash would lead to a file in some other
    // folder.
    if (type.find('/') != std::string::npos) return false;
    for (const char* folder : {"/sbin/fsck.", "/usr/sbin/fsck."})
      if (::access((folder + type).c_str(), X_OK) == 0) return true;
    return false;
  };
  world.volume_devices = [](const std::string& spec, bool user_entry) {
    std::vector<std::string> devices;
    std::optional<VolumeSpec> volume = volume_spec(spec);
    if (!volume) return devices;
    VolumeMatches found = find_volume(*volume, user_entry, kernel_loop_ioctl);
    // The order is kept: verify_entry()'s message for a duplicate names the first match, then the
    // second.
    if (found.first) devices.push_back(*found.first);
    if (found.second) devices.push_back(*found.second);
    return devices;
  };
  world.probe = [](const std::string& device) { return probe_fs_type(device); };
  world.kernel_takes_option = [](const std::string& type, const std::string& key,
                                 const std::optional<std::string>& value)
      -> std::optional<OptionRefusal> {
    // A context of its own for each item: nothing is created, and one
    // refusal cannot colour the answer to the next item.
    UniqueFd context(static_cast<int>(::syscall(SYS_fsopen, type.c_str(), FSOPEN_CLOEXEC)));
    // No context means the kernel could not be asked, which is different from a refusal;
    // check_options() then falls back on spelling.
    if (!context) return std::nullopt;
    long done = value ? ::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, key.c_str(),
                                  value->c_str(), 0)
                      : ::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_FLAG, key.c_str(),
                                  nullptr, 0);
    // Returns a filled outer optional around an empty refusal, meaning "asked and accepted".
    // Returning nullopt here would mean "not asked" and bring the spelling check back in.
    if (done == 0) return OptionRefusal{};
    // The context is closed only when the lambda returns, so its messages can still be read here.
    return refusal_words(context.get(), errno);
  };
  return world;
}

// Reads the table line by line, prints the problems of each entry as it goes and keeps the counts
// for the summary. Problems found in one entry do not stop the run; a table that cannot be opened
// ends it at once, without a summary.
int verify_fstab(const VerifySettings& settings, VerifyWorld& world) {
  MountTableStream stream = mount_table_open(settings.fstab_path, "r");
  if (!stream.file) {
    error(_("mount: cannot open %s: %s"), settings.fstab_path.c_str(), system_error_text(errno));
    return EXIT_FAIL;
  }
  Tally tally;
  std::map<std::string, int> first_line_of_node;
  // Runs parallel to settings.names, index by index, so that names no entry matched can be
  // reported at the end.
  std::vector<bool> name_found(settings.names.size(), false);
  std::string line;
  for (;;) {
    LineRead read = mount_table_read_line(stream, line);
    if (read == LineRead::end) break;
    int number = stream.line_number;
    // Reading stops here, but the line counts as an entry with an error, so the run fails. Names
    // that would have matched further down are then reported as having no entry.
    if (read == LineRead::too_long) {
      ++tally.entries;
      ++tally.errors;
      std::printf(_("%d: the line is too long; the rest of %s is not read\n"), number,
                  settings.fstab_path.c_str());
      break;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    MountEntry entry;
    TableLine kind = parse_table_line(line, entry);
    if (kind == TableLine::nothing) continue;
    if (kind == TableLine::bad) {
      // A line that does not parse has no node or spec to compare, so it is passed over when only
      // certain names were asked for.
      if (!settings.names.empty()) continue;
      ++tally.entries;
      ++tally.errors;
      std::printf("%d: ", number);
      std::printf(_("[mntent]: line %d in %s is bad%s\n"), number, settings.fstab_path.c_str(), "");
      continue;
    }
    if (!entry_named(entry, settings.names)) continue;
    // Marks every name the entry matches, not just the first: both its node and its spec may have
    // been given.
    for (std::size_t i = 0; i < settings.names.size(); ++i)
      name_found[i] = name_found[i] || settings.names[i] == entry.node ||
                      settings.names[i] == entry.spec;
    ++tally.entries;
    std::vector<VerifyProblem> problems = verify_entry(entry, settings, world);
    if (takes_a_mount_point(entry)) {
      auto [at, fresh] = first_line_of_node.emplace(entry.node, number);
      if (!fresh)
        problems.push_back({false, format_message(_("line %d mounts on the same mount point"),
                                                  at->second)});
    }
    for (const VerifyProblem& problem : problems) print_problem(number, entry.node, problem, tally);
    // Tested after the duplicate check, so an entry with only that warning is not listed as ok.
    if (problems.empty() && settings.verbose)
      std::printf(_("%d: %s: ok\n"), number, printable(entry.node).c_str());
  }
  mount_table_close(stream);
  for (std::size_t i = 0; i < settings.names.size(); ++i) {
    if (name_found[i]) continue;
    ++tally.errors;
    std::printf(_("%s: no entry in %s\n"), printable(settings.names[i]).c_str(),
                settings.fstab_path.c_str());
  }
  if (settings.restricted)
    std::printf("%s\n", _("not root: devices are not read and options are not offered to the "
                          "kernel; those checks were skipped"));
  print_summary(tally);
  // Only errors count towards the exit status, including bad lines and names without an entry.
  return tally.errors == 0 ? 0 : EXIT_FAIL;
}

}  // namespace tarnwick
