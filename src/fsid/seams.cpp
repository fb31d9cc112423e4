// Placeholders until superblock probing, the type trial and the device scan
// are built: every lookup answers "nothing found".
#include "fsid/device_scan.h"
#include "fsid/probe.h"
#include "fsid/type_trial.h"

namespace tarnwick {

std::optional<std::string> probe_fs_type(const std::string&) { return std::nullopt; }
std::optional<std::string> guess_fs_type(const std::string&) { return std::nullopt; }
bool probe_known_type(std::string_view) { return false; }
int kernel_lists_fs_type(std::string_view) { return -1; }
int try_fs_types(KernelMount, MountCall&, std::optional<std::string>& type) {
  type.reset();
  return 1;
}
std::optional<std::string> device_by_uuid(const std::string&) { return std::nullopt; }
std::optional<std::string> device_by_label(const std::string&) { return std::nullopt; }
std::optional<std::string> second_device_with_label(const std::string&) { return std::nullopt; }
std::optional<std::string> label_of_device(const std::string&) { return std::nullopt; }

}  // namespace tarnwick
