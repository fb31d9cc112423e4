// SPDX-License-Identifier: MIT
#include "driver/command_line.h"

#include <getopt.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "driver/listing.h"
#include "driver/mount_all.h"
#include "driver/options.h"
#include "driver/proc_title.h"
#include "driver/propagation.h"
#include "driver/request.h"
#include "driver/verify.h"
#include "driver/volume_lookup.h"
#include "fsid/device_scan.h"
#include "fsid/probe.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/help_text.h"
#include "support/messages.h"
#include "support/mount_namespace.h"
#include "support/signal_mask.h"
#include "support/start_up.h"
#include "support/text.h"
#include "tables/mount_chain.h"
#include "tables/mount_table.h"
#include "tables/mtab_lock.h"
#include "tables/mtab_update.h"
#include "tables/paths.h"

namespace tarnwick {

namespace {

constexpr const char* VERSION_TEXT = "tarnwick " TARNWICK_VERSION;

constexpr const char* SHORT_OPTIONS = "acfFhilL:m::nN:o:O:p:rsT:U:vVwt:";

// Codes of the long options that have no short form.
enum LongOnly : int {
  OPTION_BIND = 256,
  OPTION_REPLACE,
  OPTION_AFTER,
  OPTION_BEFORE,
  OPTION_OVER,
  OPTION_MOVE,
  OPTION_GUESS_FSTYPE,
  OPTION_RBIND,
  OPTION_MAKE_SHARED,
  OPTION_MAKE_SLAVE,
  OPTION_MAKE_PRIVATE,
  OPTION_MAKE_UNBINDABLE,
  OPTION_MAKE_RSHARED,
  OPTION_MAKE_RSLAVE,
  OPTION_MAKE_RPRIVATE,
  OPTION_MAKE_RUNBINDABLE,
  OPTION_SOURCE,
  OPTION_TARGET,
  OPTION_ONLYONCE,
  OPTION_MAP_USERS,
  OPTION_MAP_GROUPS,
  OPTION_VERIFY,
};

const struct option long_options[] = {
    {"all", no_argument, nullptr, 'a'},
    {"fake", no_argument, nullptr, 'f'},
    {"fork", no_argument, nullptr, 'F'},
    {"help", no_argument, nullptr, 'h'},
    {"no-mtab", no_argument, nullptr, 'n'},
    {"read-only", no_argument, nullptr, 'r'},
    {"ro", no_argument, nullptr, 'r'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"read-write", no_argument, nullptr, 'w'},
    {"rw", no_argument, nullptr, 'w'},
    {"options", required_argument, nullptr, 'o'},
    {"test-opts", required_argument, nullptr, 'O'},
    {"pass-fd", required_argument, nullptr, 'p'},
    {"types", required_argument, nullptr, 't'},
    {"bind", no_argument, nullptr, OPTION_BIND},
    {"replace", no_argument, nullptr, OPTION_REPLACE},
    {"after", no_argument, nullptr, OPTION_AFTER},
    {"before", no_argument, nullptr, OPTION_BEFORE},
    {"over", no_argument, nullptr, OPTION_OVER},
    {"move", no_argument, nullptr, OPTION_MOVE},
    {"guess-fstype", required_argument, nullptr, OPTION_GUESS_FSTYPE},
    {"rbind", no_argument, nullptr, OPTION_RBIND},
    {"internal-only", no_argument, nullptr, 'i'},
    {"make-shared", no_argument, nullptr, OPTION_MAKE_SHARED},
    {"make-slave", no_argument, nullptr, OPTION_MAKE_SLAVE},
    {"make-private", no_argument, nullptr, OPTION_MAKE_PRIVATE},
    {"make-unbindable", no_argument, nullptr, OPTION_MAKE_UNBINDABLE},
    {"make-rshared", no_argument, nullptr, OPTION_MAKE_RSHARED},
    {"make-rslave", no_argument, nullptr, OPTION_MAKE_RSLAVE},
    {"make-rprivate", no_argument, nullptr, OPTION_MAKE_RPRIVATE},
    {"make-runbindable", no_argument, nullptr, OPTION_MAKE_RUNBINDABLE},
    {"no-canonicalize", no_argument, nullptr, 'c'},
    {"source", required_argument, nullptr, OPTION_SOURCE},
    {"target", required_argument, nullptr, OPTION_TARGET},
    {"mkdir", optional_argument, nullptr, 'm'},
    {"onlyonce", no_argument, nullptr, OPTION_ONLYONCE},
    {"namespace", required_argument, nullptr, 'N'},
    {"map-users", required_argument, nullptr, OPTION_MAP_USERS},
    {"map-groups", required_argument, nullptr, OPTION_MAP_GROUPS},
    {"fstab", required_argument, nullptr, 'T'},
    {"verify", no_argument, nullptr, OPTION_VERIFY},
    {nullptr, 0, nullptr, 0},
};

// The --make-* options by code, each named as its option word is.
struct MakeOption {
  int code;
  std::string_view word;
};

constexpr MakeOption make_options[] = {
    {OPTION_MAKE_SHARED, "shared"},     {OPTION_MAKE_SLAVE, "slave"},
    {OPTION_MAKE_PRIVATE, "private"},   {OPTION_MAKE_UNBINDABLE, "unbindable"},
    {OPTION_MAKE_RSHARED, "rshared"},   {OPTION_MAKE_RSLAVE, "rslave"},
    {OPTION_MAKE_RPRIVATE, "rprivate"}, {OPTION_MAKE_RUNBINDABLE, "runbindable"},
};

// Values of the mount-kind options: the kernel's bind and move flags, and the
// union-mount kinds of old kernels, which have no names in today's headers.
constexpr MountFlags KIND_BIND = MS_BIND;
constexpr MountFlags KIND_REPLACE = 0x80;
constexpr MountFlags KIND_AFTER = 0x100;
constexpr MountFlags KIND_BEFORE = 0x180;
constexpr MountFlags KIND_OVER = 0x200;
constexpr MountFlags KIND_MOVE = MS_MOVE;
constexpr MountFlags KIND_RBIND = MS_BIND | MS_REC;

// The help text, one line each: a new option is one more line here (and its
// translation in po/). Options in the first column, as typed; what they do
// from column 28.
constexpr const char* HELP_LINES[] = {
    N_("Usage: mount [-l] [-t TYPES]\n"),
    N_("       mount -a [-fFnrsvw] [-t TYPES] [-O OPTIONS]\n"),
    N_("       mount [-fnrsvw] [-o OPTIONS] DEVICE | NODE\n"),
    N_("       mount [-fnrsvw] [-t TYPE] [-o OPTIONS] DEVICE NODE\n"),
    N_("       mount [-fnrsvw] [-o OPTIONS] -L LABEL | -U UUID [NODE]\n"),
    N_("       mount --bind | --rbind | --move OLD NEW\n"),
    N_("       mount --make-[r]{shared,slave,private,unbindable} NODE\n"),
    N_("       mount --map-users=INNER:OUTER:COUNT [--map-groups=...] DEVICE NODE\n"),
    N_("       mount --guess-fstype DEVICE\n"),
    N_("       mount --verify [-v] [-T FILE] [NODE | SOURCE]...\n"),
    N_("       mount -h | -V\n"),
    "",
    N_("A DEVICE is a block device, a file (with -o loop), LABEL=, UUID=, PARTLABEL=,\n"),
    N_("PARTUUID=, host:/dir (NFS) or a name such as none; NODE is the directory to\n"),
    N_("mount on. What /etc/fstab says of either may be left out.\n"),
    "",
    N_("Options:\n"),
    N_(" -a, --all                 mount the entries of /etc/fstab (not noauto)\n"),
    N_(" -c, --no-canonicalize     take DEVICE and NODE as given\n"),
    N_(" -f, --fake                do all but the mount itself, and record it\n"),
    N_(" -F, --fork                with -a: each group of devices in its own process\n"),
    N_(" -h, --help                print this help and exit\n"),
    N_(" -i, --internal-only       never hand over to a helper /sbin/mount.TYPE\n"),
    N_(" -l                        list each device's volume label too\n"),
    N_(" -L LABEL                  the device whose volume label is LABEL\n"),
    N_(" -m, --mkdir[=MODE]        make NODE first if it is missing (X-mount.mkdir)\n"),
    N_(" -n, --no-mtab             do not record the mount in /etc/mtab\n"),
    N_(" -N, --namespace NS        in the mount namespace of process NS (or file NS)\n"),
    N_(" -o, --options OPTIONS     mount options, separated by commas\n"),
    N_(" -O, --test-opts OPTIONS   with -a: only the entries with these options\n"),
    N_(" -p, --pass-fd FD          read a loop device's passphrase from descriptor FD\n"),
    N_(" -r, --read-only, --ro     mount read-only\n"),
    N_(" -s                        tolerate NFS mount options that are not known;\n"),
    N_("                           helper programs are given -s too\n"),
    N_(" -t, --types TYPES         the file-system type; with -a or a listing, the types\n"),
    N_(" -T, --fstab FILE          read FILE instead of /etc/fstab (root only)\n"),
    N_(" -U UUID                   the device whose file-system UUID is UUID\n"),
    N_(" -v, --verbose             say what is done\n"),
    N_(" -V, --version             print the version and exit\n"),
    N_(" -w, --read-write, --rw    mount read-write, never retried read-only\n"),
    N_("     --bind                mount the tree OLD a second time, at NEW\n"),
    N_("     --rbind               the same with the mounts below OLD\n"),
    N_("     --move                move the mount at OLD to NEW\n"),
    N_("     --replace, --after, --before, --over\n"),
    N_("                           the flags 0x80, 0x100, 0x180, 0x200 (see mount(8))\n"),
    N_("     --guess-fstype DEVICE print the type DEVICE's superblock reveals\n"),
    N_("     --make-shared, --make-slave, --make-private, --make-unbindable\n"),
    N_("                           how mounts at NODE propagate to and from its peers\n"),
    N_("     --make-rshared, --make-rslave, --make-rprivate, --make-runbindable\n"),
    N_("                           the same for NODE and every mount below it\n"),
    N_("     --map-users=INNER:OUTER:COUNT\n"),
    N_("                           idmapped: COUNT user IDs from INNER appear as OUTER\n"),
    N_("     --map-groups=INNER:OUTER:COUNT\n"),
    N_("                           the same for group IDs\n"),
    N_("     --verify              check /etc/fstab before it is needed, change nothing\n"),
    N_("     --onlyonce            not when DEVICE is mounted on NODE already\n"),
    N_("     --source DEVICE       the one operand is the device\n"),
    N_("     --target NODE         the one operand is the mount point\n"),
    "",
    N_("For more, see mount(8).\n"),
};

// What the parser keeps for the mode choice; the rest goes to the command
// settings.
struct CommandLine {
  CommandSettings settings;
  std::optional<std::string> types;         // -t, last one wins
  std::optional<std::string> options;       // -o, joined by commas
  std::optional<std::string> test_options;  // -O, joined by commas
  std::optional<std::string> label;         // -L
  std::optional<std::string> uuid;          // -U
  std::optional<std::string> source;        // --source: the operand that is the spec
  std::optional<std::string> target;        // --target: the operand that is the node
  std::optional<std::string> mkdir;         // -m: X-mount.mkdir, with its mode if given
  std::optional<std::string> mount_namespace;  // -N
  std::vector<std::string> operands;
  std::vector<PropagationChange> propagation;  // --make-*, in order
  std::optional<std::string> fstab_file;       // -T
  bool verify = false;                         // --verify
};

// --guess-fstype reads whatever device is named. A caller who is not root
// gets no more than the caller's own access to it, so the privileges go
// before the device is opened.
void drop_privileges_for_probe() {
  if (getuid() == geteuid() && getgid() == getegid()) return;
  if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
    exit_with_message(EXIT_SYSERR, _("mount: cannot drop privileges: %s"), system_error_text(errno));
}

[[noreturn]] void guess_fstype_and_exit(const char* device) {
  drop_privileges_for_probe();
  std::optional<std::string> type = probe_fs_type(device);
  std::printf("%s\n", type ? type->c_str() : "unknown");
  std::exit(type ? 0 : EXIT_FAIL);
}

std::optional<PropagationChange> make_option_change(int code) {
  for (const MakeOption& option : make_options)
    if (option.code == code) return propagation_word(option.word);
  return std::nullopt;
}

// Reads the options into `line`. False when getopt_long met an unknown
// option or a missing argument (which it reports itself when opterr is on).
bool read_options(int argc, char** argv, CommandLine& line) {
  CommandSettings& settings = line.settings;
  int c;
  while ((c = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr)) != -1) {
    switch (c) {
      case 'a': settings.mount_all = true; break;
      case 'c': settings.no_canonicalize = true; break;
      case 'f': settings.fake = true; break;
      case 'F': settings.fork_mounts = true; break;
      case 'h': print_usage(stdout, 0);
      case 'i': settings.use_helpers = false; break;
      case 'l': settings.list_labels = true; break;
      case 'L': line.label = optarg; break;
      case 'm': line.mkdir = optarg != nullptr ? optarg : ""; break;
      case 'n': settings.nomtab = true; break;
      case 'N': line.mount_namespace = optarg; break;
      case 'o': line.options = join_options(line.options, std::string(optarg)); break;
      case 'O': line.test_options = join_options(line.test_options, std::string(optarg)); break;
      case 'p': settings.pass_fd = parse_pass_fd(optarg); break;
      case 'r':
        settings.readonly = true;
        settings.readwrite = false;
        break;
      case 's': settings.lenient = true; break;
      case 't':
        // An empty type names no type, as an empty fstab type does.
        if (*optarg != '\0')
          line.types = optarg;
        else
          line.types.reset();
        break;
      case 'T': line.fstab_file = optarg; break;
      case 'U': line.uuid = optarg; break;
      case 'v': ++settings.verbose; break;
      case 'V':
        std::printf("mount: %s\n", VERSION_TEXT);
        std::exit(0);
      case 'w':
        settings.readwrite = true;
        settings.readonly = false;
        break;
      case OPTION_BIND: settings.kind_flags = KIND_BIND; break;
      case OPTION_REPLACE: settings.kind_flags = KIND_REPLACE; break;
      case OPTION_AFTER: settings.kind_flags = KIND_AFTER; break;
      case OPTION_BEFORE: settings.kind_flags = KIND_BEFORE; break;
      case OPTION_OVER: settings.kind_flags = KIND_OVER; break;
      case OPTION_MOVE: settings.kind_flags = KIND_MOVE; break;
      case OPTION_RBIND: settings.kind_flags = KIND_RBIND; break;
      case OPTION_GUESS_FSTYPE: guess_fstype_and_exit(optarg);
      case OPTION_SOURCE: line.source = optarg; break;
      case OPTION_TARGET: line.target = optarg; break;
      case OPTION_ONLYONCE: settings.only_once = true; break;
      // Each range is one more X-mount.idmap item: the option words and
      // these meet in the one map.
      case OPTION_MAP_USERS:
      case OPTION_MAP_GROUPS:
        line.options = join_options(
            line.options,
            concat({"X-mount.idmap=", c == OPTION_MAP_USERS ? "u:" : "g:", optarg}));
        break;
      case OPTION_VERIFY: line.verify = true; break;
      default:
        if (std::optional<PropagationChange> change = make_option_change(c)) {
          line.propagation.push_back(*change);
          break;
        }
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
  return true;
}

CommandLine parse_command_line(int argc, char** argv) {
  std::optional<CommandLine> line = read_command_line(argc, argv, read_options);
  if (!line) print_usage(stderr, EXIT_USAGE);
  return std::move(*line);
}

[[noreturn]] void refuse_restricted() {
  exit_with_message(EXIT_USAGE, "%s", _("mount: only root can do that"));
}

// The --make-* options: they stand alone, with the mount point as the one
// operand, and mount nothing.
int run_propagation_changes(const CommandLine& line) {
  const CommandSettings& settings = line.settings;
  if (getuid() != geteuid()) refuse_restricted();
  if (line.operands.size() != 1 || line.uuid || line.label || line.types || line.options ||
      settings.mount_all || settings.kind_flags != 0)
    print_usage(stderr, EXIT_USAGE);
  MountRun run(settings);
  return change_propagation(settings, run.kernel_mount, line.operands.front(), line.propagation)
      .exit_status();
}

// --verify: checks the table and changes nothing. Every user may ask; a
// caller who is not root gets no more than the caller's own access to the
// files, and no device is read for such a caller.
int run_verify(const CommandLine& line) {
  const CommandSettings& settings = line.settings;
  if (line.uuid || line.label || line.types || line.options || line.test_options ||
      settings.mount_all || settings.kind_flags != 0 || settings.fake || settings.nomtab)
    print_usage(stderr, EXIT_USAGE);
  VerifySettings verify{line.fstab_file.value_or(FSTAB_PATH), settings.verbose, line.operands,
                        getuid() != 0 || geteuid() != 0};
  drop_privileges_for_probe();
  VerifyWorld world = system_verify_world();
  return verify_fstab(verify, world);
}

// The device named by -U (which wins) or -L; ends the program when there is
// none or when two devices carry the name.
std::string resolve_labelled_device(const CommandLine& line, MountRun& run) {
  bool by_uuid = line.uuid.has_value();
  const std::string& name = by_uuid ? *line.uuid : *line.label;
  const MountEntry* entry =
      by_uuid ? fstab_find_uuid(run.tables, name) : fstab_find_label(run.tables, name);
  bool user_entry = entry != nullptr && names_user_mount(entry->opts);
  // Which device carries a name is root's to know, except for the names of
  // entries a caller who is not root may mount anyway.
  if (line.settings.restricted && !user_entry)
    exit_with_message(EXIT_USAGE, _("mount: cannot find %s in %s"),
                      ((by_uuid ? "UUID=" : "LABEL=") + name).c_str(),
                      run.tables.fstab_path.c_str());
  VolumeSpec volume{by_uuid ? VolumeKind::uuid : VolumeKind::label, name};
  if (by_uuid && !volume_name_well_formed(volume))
    exit_with_message(EXIT_USAGE, "%s", _("mount: bad UUID"));
  VolumeMatches found = find_volume(volume, user_entry, run.loop_ioctl);
  if (found.second)
    exit_with_message(EXIT_FAIL,
                      by_uuid ? _("mount: the UUID %s occurs on both %s and %s - not mounted\n")
                              : _("mount: the label %s occurs on both %s and %s - not mounted\n"),
                      name.c_str(), found.first->c_str(), found.second->c_str());
  if (!found.first) exit_with_message(EXIT_USAGE, "%s", _("mount: no such partition found"));
  if (line.settings.verbose) std::printf(_("mount: mounting %s\n"), found.first->c_str());
  return *found.first;
}

// What a single operand may be: either, as the tables say, or the one
// role --source or --target gave it.
enum class OperandRole { either, spec, node };

// Puts --source and --target among the operands, the spec first: both, or
// one of them with at most one more operand, which then plays the other
// role. The role of a lone operand comes back; a line that gives a role
// twice ends with the usage text.
OperandRole place_role_operands(CommandLine& line) {
  if (!line.source && !line.target) return OperandRole::either;
  bool by_label = line.uuid || line.label;
  if (line.source && by_label) print_usage(stderr, EXIT_USAGE);
  std::vector<std::string>& operands = line.operands;
  if (line.source && line.target) {
    if (!operands.empty()) print_usage(stderr, EXIT_USAGE);
    operands = {*line.source, *line.target};
    return OperandRole::either;
  }
  if (operands.size() > 1) print_usage(stderr, EXIT_USAGE);
  if (line.source) {
    operands.insert(operands.begin(), *line.source);
    return operands.size() == 1 ? OperandRole::spec : OperandRole::either;
  }
  operands.push_back(*line.target);
  return operands.size() == 1 && !by_label ? OperandRole::node : OperandRole::either;
}

// The fstab (or mtab) entry that completes a single operand, looked up
// only as the role says; ends the program when no table knows it.
MountEntry find_single_operand(const CommandLine& line, MountTables& tables,
                               const std::optional<std::string>& device, OperandRole role) {
  if (device) {
    const MountEntry* entry =
        line.uuid ? fstab_find_uuid(tables, *line.uuid) : fstab_find_label(tables, *line.label);
    if (entry == nullptr) entry = getfsspec(tables, *device);
    if (entry == nullptr)
      exit_with_message(EXIT_USAGE, _("mount: cannot find %s in %s"), device->c_str(),
                        tables.fstab_path.c_str());
    MountEntry found = *entry;
    found.spec = *device;
    return found;
  }
  const std::string& typed = line.operands.front();
  std::string canonical = line.settings.no_canonicalize ? typed : canonical_path(typed);
  bool as_spec = role != OperandRole::node;
  bool as_node = role != OperandRole::spec;
  const MountEntry* entry = as_spec ? getfsspec(tables, canonical) : nullptr;
  if (entry == nullptr && as_node) entry = getfsfile(tables, canonical);
  if (entry == nullptr && as_spec) entry = getfsspec(tables, typed);
  if (entry == nullptr && as_node) entry = getfsfile(tables, typed);
  if (entry != nullptr) return *entry;
  std::optional<MountEntry> mounted = mtab_find_mounted(tables, canonical, line.settings.verbose);
  if (!mounted || !((as_spec && mounted->spec == canonical) || (as_node && mounted->node == canonical)))
    exit_with_message(EXIT_USAGE, _("mount: can't find %s in %s or %s"), canonical.c_str(),
                      tables.fstab_path.c_str(), MTAB_PATH);
  return *mounted;
}

// An empty type field names no type; the attempt then guesses one.
std::optional<std::string> entry_type(const MountEntry& entry) {
  if (entry.type.empty()) return std::nullopt;
  return entry.type;
}

}  // namespace

void print_usage(std::FILE* stream, int status) {
  print_help_lines(stream, HELP_LINES);
  mtab_unlock();
  std::exit(status);
}

int parse_pass_fd(const char* text) {
  if (!std::isdigit(static_cast<unsigned char>(text[0])))
    exit_with_message(EXIT_USAGE, "%s", _("mount: argument to -p or --pass-fd must be a number"));
  long long value = 0;
  for (const char* digit = text; std::isdigit(static_cast<unsigned char>(*digit)); ++digit) {
    value = value * 10 + (*digit - '0');
    // A number beyond any descriptor would wrap; it cannot name one.
    if (value > INT_MAX)
      exit_with_message(EXIT_USAGE, "%s", _("mount: argument to -p or --pass-fd must be a number"));
  }
  return static_cast<int>(value);
}

int make_missing_mtab(const CommandSettings& settings, MountTables& tables) {
  // Like every other change of the table, its creation is not cut short by a
  // signal.
  mask_all_signals(SIG_BLOCK);
  const MountEntry* root = getfsfile(tables, "/");
  if (root == nullptr) root = getfsfile(tables, "root");
  std::optional<MountEntry> record;
  if (root != nullptr) {
    // The root entry records how fstab says the root is mounted; -r, -w and
    // --bind describe the mount being made now, not the root's.
    ParsedOptions options = parse_mount_options(root->opts, CommandSettings{});
    record = MountEntry{canonical_path(root->spec), "/", root->type,
                        rebuild_option_string(options, std::nullopt, std::nullopt), 0, 0};
  }
  TableUpdate created = mtab_create(record, settings.verbose);
  mask_all_signals(SIG_UNBLOCK);
  return created == TableUpdate::done ? 0 : EXIT_FILEIO;
}

int mount_main(int argc, char** argv) {
  start_command();
  proc_title_init(argc, argv);
  install_memory_exhaustion_handler();

  CommandLine line = parse_command_line(argc, argv);
  if (line.verify) return run_verify(line);
  // Everything from here on, the listing and the tables too, is the other
  // namespace's.
  if (line.mount_namespace) {
    if (getuid() != geteuid()) refuse_restricted();
    if (enter_mount_namespace(*line.mount_namespace) != 0)
      exit_with_message(EXIT_FAIL, _("mount: cannot enter the mount namespace %s: %s"),
                        mount_namespace_file(*line.mount_namespace).c_str(),
                        system_error_text(errno));
  }
  if (!line.propagation.empty()) return run_propagation_changes(line);
  CommandSettings& settings = line.settings;
  MountRun run(settings);
  bool by_label = line.uuid || line.label;
  OperandRole role = place_role_operands(line);
  std::size_t count = line.operands.size() + (by_label ? 1 : 0);

  // Listing comes before the privilege rules: every user may list.
  if (count == 0 && !settings.mount_all) {
    if (line.options || line.mkdir || settings.kind_flags != 0) print_usage(stderr, EXIT_USAGE);
    list_mounts(line.types, settings, run.tables);
    return 0;
  }

  if (getuid() != geteuid()) {
    settings.restricted = true;
    if (line.types || line.options || settings.readwrite || settings.nomtab ||
        settings.mount_all || settings.fake || settings.kind_flags != 0 || count != 1 ||
        settings.no_canonicalize || line.fstab_file || line.mkdir)
      refuse_restricted();
  }
  // The other fstab serves every lookup of this run; a caller who is not
  // root never gets this far with one, so the user rules stay on
  // /etc/fstab.
  if (line.fstab_file) run.tables.fstab_path = *line.fstab_file;
  if (line.mkdir)
    line.options = join_options(
        line.options, "X-mount.mkdir" + (line.mkdir->empty() ? "" : "=" + *line.mkdir));

  if (!settings.nomtab && mtab_missing(run.tables)) {
    if (settings.verbose > 1) std::printf(_("mount: no %s found - creating it..\n"), MTAB_PATH);
    if (int status = make_missing_mtab(settings, run.tables); status != 0) return status;
  }

  std::optional<std::string> device;
  if (by_label) device = resolve_labelled_device(line, run);

  MountOutcome outcome;
  switch (count) {
    case 0:
      outcome = mount_all_entries(run, {line.types, line.options, line.test_options});
      // A child (-F, or a mount gone on in the background) ends with its
      // status and says nothing of the run.
      if (outcome.kind != MountOutcome::Kind::end_program && outcome.exit_status() == 0 &&
          settings.verbose)
        error("%s", _("nothing was mounted"));
      break;
    case 1: {
      if (line.types) print_usage(stderr, EXIT_USAGE);
      MountEntry entry = find_single_operand(line, run.tables, device, role);
      // The entry's freq and passno are not carried over: a mount from the
      // command line is recorded with 0 0.
      outcome = mount_request(
          run, MountRequest{entry.spec, entry.node, entry_type(entry), entry.opts, line.options, 0, 0});
      break;
    }
    case 2: {
      std::string spec = device ? *device : line.operands[0];
      std::string node = device ? line.operands[0] : line.operands[1];
      outcome = mount_request(run, MountRequest{spec, node, line.types, std::nullopt, line.options, 0, 0});
      break;
    }
    default:
      print_usage(stderr, EXIT_USAGE);
  }
  // A run a mount ended keeps that mount's status as it is. EXIT_SOMEOK
  // alone means every mount tried succeeded.
  int status = outcome.exit_status();
  if (outcome.kind == MountOutcome::Kind::end_program) return status;
  return status == EXIT_SOMEOK ? 0 : status;
}

}  // namespace tarnwick
