// Binding files to loop devices and releasing them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// Path of the first unbound loop device, or absent after printing why.
std::optional<std::string> first_free_loop_device();

// Binds `file` from `offset` to `device`, with the encryption named by
// `encryption` and a key read from `pass_fd` (-1: the terminal). `read_only`
// in: MS_RDONLY asked for; out: 1 when the binding is read-only. Returns 0;
// 1 on failure after printing why; -1 when the encryption is unusable.
int set_loop(const std::string& device, const std::string& file, std::int64_t offset,
             const std::optional<std::string>& encryption, int pass_fd, int& read_only);

// Releases the binding of `device`: 0, or 1 after printing why.
int del_loop(const std::string& device);

}  // namespace tarnwick
