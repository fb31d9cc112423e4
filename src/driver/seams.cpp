// Placeholders for the parts of the driver still to be built.
#include <cstdio>
#include <cstdlib>

#include "driver/diagnosis.h"
#include "driver/helpers.h"
#include "driver/listing.h"
#include "driver/mount_all.h"
#include "support/exit_status.h"
#include "support/messages.h"

namespace tarnwick {

// Gives the same message and EXIT_FAIL for every failure, because the FailedMount passed in is not
// looked at.
int diagnose_mount_failure(const FailedMount&) {
  error("%s", _("mount: mount failed"));
  return EXIT_FAIL;
}
// Does not return: std::exit ends the process with status 0, so nothing after a call to it runs.
void list_mounts(const std::optional<std::string>&) { std::exit(0); }
void print_mount_entry(const MountEntry&) {}
int mount_all_entries(const std::optional<std::string>&, const std::optional<std::string>&,
                      const std::optional<std::string>&) {
  return 0;
}
// Returns without writing the int reference, so its value stays whatever the caller put there.
int run_mount_helper(const std::string&, const std::string&, const std::optional<std::string>&,
                     MountFlags, const std::optional<std::string>&, int&) {
  return 0;
}
void set_cdrom_speed(const std::string&) {}

}  // namespace tarnwick
