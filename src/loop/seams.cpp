// Placeholders until loop devices are built: no loop device is ever found.
#include "loop/key_input.h"
#include "loop/loop_device.h"

namespace tarnwick {

std::optional<std::string> first_free_loop_device() { return std::nullopt; }
int set_loop(const std::string&, const std::string&, std::int64_t, const std::optional<std::string>&,
             int, int&) {
  return 1;
}
int del_loop(const std::string&) { return 1; }
int start_key_generator(const std::string&, const std::vector<std::string>&) { return -1; }

}  // namespace tarnwick
