// Recognising a file system by its on-disk signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The type whose signature the device (or image file) carries, or absent.
// Prints nothing except on read failures.
std::optional<std::string> probe_fs_type(const std::string& device);

// probe_fs_type, announced on standard output in verbose mode.
std::optional<std::string> guess_fs_type(const std::string& device);

// True for a type the probe recognises; the type trial never tries those.
bool probe_known_type(std::string_view type);

}  // namespace tarnwick
