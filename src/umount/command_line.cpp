// SPDX-License-Identifier: MIT
#include "umount/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/exit_status.h"
#include "support/help_text.h"
#include "support/messages.h"
#include "support/mount_namespace.h"
#include "support/start_up.h"
#include "support/text.h"
#include "umount/unmount.h"
#include "umount/unmount_all.h"

namespace tarnwick {

namespace {

// Turns the arguments into settings and a choice among four unmount routines, runs the chosen one
// and returns its status. umount_main parses first, then holds a caller whose real and effective
// user IDs differ to a short list of options, checks that options and operands fit together, and
// enters another mount namespace if asked. The UnmountRun is built after all that and shared by
// the operands. Bad options end the process during parsing, through print_usage.
constexpr const char* VERSION_TEXT = "tarnwick " TARNWICK_VERSION;

// A colon marks a letter that takes an argument: N, t and O. A letter added here needs its own
// case in read_options, or it ends in the default branch as a usage error.
constexpr const char* SHORT_OPTIONS = "AacdfhilnN:qRrt:O:vV";

// Codes of the long options that have no short form.
enum LongOnly : int {
  // Above any character code, so it cannot collide with a short option's letter in the switch.
  OPTION_FAKE = 256,
};

// With a null flag field getopt_long returns the last field, so a long option lands in the same
// case as its short letter. The row of zeros ends the table and must stay last.
const struct option long_options[] = {
    {"all", no_argument, nullptr, 'a'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"internal-only", no_argument, nullptr, 'i'},
    {"lazy", no_argument, nullptr, 'l'},
    {"no-mtab", no_argument, nullptr, 'n'},
    {"read-only", no_argument, nullptr, 'r'},
    {"types", required_argument, nullptr, 't'},
    {"test-opts", required_argument, nullptr, 'O'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"no-canonicalize", no_argument, nullptr, 'c'},
    {"fake", no_argument, nullptr, OPTION_FAKE},
    {"quiet", no_argument, nullptr, 'q'},
    {"recursive", no_argument, nullptr, 'R'},
    {"all-targets", no_argument, nullptr, 'A'},
    {"namespace", required_argument, nullptr, 'N'},
    {nullptr, 0, nullptr, 0},
};

// The help text, one line each: a new option is one more line here (and its
// translation in po/). Options in the first column, as typed; what they do
// from column 28.
constexpr const char* HELP_LINES[] = {
    N_("Usage: umount [-dflnrv] [-i] DEVICE | NODE...\n"),
    N_("       umount -a [-dflnrv] [-i] [-t TYPES] [-O OPTIONS]\n"),
    N_("       umount -h | -V\n"),
    "",
    N_("Options:\n"),
    N_(" -a, --all                 unmount everything recorded, the last mounted first\n"),
    N_(" -A, --all-targets         every mount of the device in this namespace\n"),
    N_(" -c, --no-canonicalize     take each operand as given\n"),
    N_(" -d                        release the loop device that was mounted too\n"),
    N_(" -f, --force               force the unmount (a server that cannot be reached)\n"),
    N_(" -h, --help                print this help and exit\n"),
    N_(" -i, --internal-only       never run a helper /sbin/umount.TYPE\n"),
    N_(" -l, --lazy                detach now, clean up when no longer busy\n"),
    N_(" -n, --no-mtab             leave /etc/mtab as it is\n"),
    N_(" -N, --namespace NS        in the mount namespace of process NS (or file NS)\n"),
    N_(" -O, --test-opts OPTIONS   with -a: only the records with these options\n"),
    N_(" -q, --quiet               say nothing of what is not mounted\n"),
    N_(" -r, --read-only           when busy, remount read-only instead\n"),
    N_(" -R, --recursive           the mount and every mount below it, deepest first\n"),
    N_(" -t, --types TYPES         with -a: only the records of these types\n"),
    N_(" -v, --verbose             say what is done\n"),
    N_(" -V, --version             print the version and exit\n"),
    N_("     --fake                do all but the unmount itself: drop the record\n"),
    "",
    N_("For more, see umount(8).\n"),
};

// What the parser keeps besides the settings.
struct CommandLine {
  UnmountSettings settings;
  bool all = false;                         // -a
  bool recursive = false;                   // -R
  bool all_targets = false;                 // -A
  bool only_root_may = false;               // an option other than -v, -l, -d and -q given
  std::optional<std::string> mount_namespace;  // -N
  std::optional<std::string> types;         // -t, last one wins
  std::optional<std::string> test_options;  // -O, joined by commas
  std::vector<std::string> operands;
};

[[noreturn]] void print_usage(std::FILE* stream, int status) {
  print_help_lines(stream, HELP_LINES);
  std::exit(status);
}

// Reads the options into `line`. False when getopt_long met an unknown
// option or a missing argument (which it reports itself when opterr is on).
bool read_options(int argc, char** argv, CommandLine& line) {
  UnmountSettings& settings = line.settings;
  int c;
  while ((c = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr)) != -1) {
    switch (c) {
      case 'a': line.all = true; break;
      case 'A': line.all_targets = true; break;
      case 'c': settings.no_canonicalize = true; break;
      case 'd': settings.release_loop = true; break;
      case 'f': settings.force = true; break;
      // No break is needed, as print_usage does not return.
      case 'h': print_usage(stdout, 0);
      case 'i': settings.use_helpers = false; break;
      case 'l': settings.lazy = true; break;
      case 'n': settings.nomtab = true; break;
      case 'N': line.mount_namespace = optarg; break;
      case 'q': settings.quiet = true; break;
      case 'R': line.recursive = true; break;
      case 'r': settings.read_only = true; break;
      case 't': line.types = optarg; break;
      case 'O':
        // Repeated -O options add up, while a repeated -t or -N replaces the earlier value.
        line.test_options = join_options(line.test_options, std::string(optarg));
        break;
      case 'v': ++settings.verbose; break;
      case 'V':
        std::printf("umount: %s\n", VERSION_TEXT);
        std::exit(0);
      case OPTION_FAKE: settings.fake = true; break;
      // The false makes parse_command_line print the usage text to stderr and exit.
      default: return false;
    }
    // A caller who is not root may ask for no more than -v, -l, -d and -q.
    if (c != 'v' && c != 'l' && c != 'd' && c != 'q') line.only_root_may = true;
  }
  // getopt_long has by default moved the operands behind the options, so "/mnt -l" still leaves
  // /mnt to be collected from optind on.
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
  return true;
}

CommandLine parse_command_line(int argc, char** argv) {
  std::optional<CommandLine> line = read_command_line(argc, argv, read_options);
  if (!line) print_usage(stderr, EXIT_USAGE);
  // What is returned is the optional's content, not a local variable, so without std::move it
  // would be copied.
  return std::move(*line);
}

}  // namespace

int umount_main(int argc, char** argv) {
  start_command();
  install_memory_exhaustion_handler();

  CommandLine line = parse_command_line(argc, argv);
  UnmountSettings& settings = line.settings;
  // The IDs differ when an ordinary user runs the program set-user-ID root. When root runs it both
  // are 0 and nothing is restricted.
  if (getuid() != geteuid()) {
    settings.restricted = true;
    // Refused before the namespace is entered or a table read, so -N has no effect for such a
    // caller.
    if (line.only_root_may) {
      error("%s", _("umount: only root can do that"));
      return EXIT_USAGE;
    }
  }
  // Exactly one of -a and operands must be given: with both the test reads true == true, with
  // neither false == false, and each is a usage error.
  if (line.all == !line.operands.empty()) print_usage(stderr, EXIT_USAGE);
  if ((line.recursive || line.all_targets) && line.all) print_usage(stderr, EXIT_USAGE);
  // Everything from here on, the tables too, is the other namespace's.
  if (line.mount_namespace && enter_mount_namespace(*line.mount_namespace) != 0) {
    error(_("umount: cannot enter the mount namespace %s: %s"),
          mount_namespace_file(*line.mount_namespace).c_str(), system_error_text(errno));
    return EXIT_FAIL;
  }

  // One run serves every operand, so a record dropped for one is no longer found for the next.
  UnmountRun run(settings);
  if (line.all) return unmount_all(run, line.types, line.test_options);
  int status = 0;
  for (const std::string& operand : line.operands) {
    // When both -R and -A are given, -R wins.
    UnmountResult result = line.recursive     ? unmount_tree(run, operand)
                           : line.all_targets ? unmount_all_targets(run, operand)
                                              : unmount_operand(run, operand);
    // A failure does not stop the loop, and its bits stay set even when later operands succeed.
    status |= result.status;
  }
  return status;
}

}  // namespace tarnwick
