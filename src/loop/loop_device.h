// Binding files to loop devices and releasing them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// Path of the first unbound loop device among "/dev/loop%d" and then
// "/dev/loop/%d" (0 to 255 each); when none is free, one that
// /dev/loop-control hands out. Absent after printing why there is none.
std::optional<std::string> first_free_loop_device();

// Binds `file` from byte `offset` to `device`, with the encryption named by
// `encryption` and a key from the terminal or from `pass_fd` (-1: none).
// `read_only` in: non-zero asks for a read-only binding; out (once both files
// are open): 1 when the binding is read-only, 0 when read-write. Returns 0;
// 1 on failure after printing why (the device is then left unbound); -1
// when the encryption value is unusable (nothing bound, after printing why).
int set_loop(const std::string& device, const std::string& file, std::int64_t offset,
             const std::optional<std::string>& encryption, int pass_fd, int& read_only);

// Releases the binding of `device`: 0, or 1 after printing why.
int del_loop(const std::string& device);

}  // namespace tarnwick
