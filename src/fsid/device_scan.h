// Resolving LABEL= and UUID= through the devices the kernel knows of.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// Device of the first volume with this UUID text (a malformed text ends the
// program with "mount: bad UUID"), or absent.
std::optional<std::string> device_by_uuid(const std::string& uuid);

// Device of the first volume with this label, or absent.
std::optional<std::string> device_by_label(const std::string& label);

// Device of the second volume with this label, or absent when fewer than two
// carry it; used to refuse an ambiguous label.
std::optional<std::string> second_device_with_label(const std::string& label);

// Label of the volume on exactly this device path, or absent.
std::optional<std::string> label_of_device(const std::string& device);

}  // namespace tarnwick
