// SPDX-License-Identifier: MIT
// Loop devices for tests: the sandbox binds images itself with the loop
// ioctls, and releases every binding whose backing file lies under a test's
// directory, or every binding made while a sandbox lived. Loop devices are
// global, so these run outside the sandbox.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::harness {

struct LoopBinding {
  std::string device;        // "/dev/loopN"
  std::string backing_file;  // as the kernel reports it
  std::string major_minor;   // "7:N", as mount tables name the device
  // The backing file's device and inode numbers, which no path can fake;
  // 0 when the kernel would not say.
  unsigned long long backing_device = 0;
  unsigned long long backing_inode = 0;
};

// Binds `image` to a free loop device. Returns "/dev/loopN", or an empty
// string after reporting the failure.
std::string loop_attach(const std::string& image, bool read_only);

// Makes a new loop device of the test's own (LOOP_CTL_ADD, at a number far
// above the ones the machine hands out first), so that a test needing a free
// device does not race other programs for the machine's. Returns
// "/dev/loopN" once its node exists, or an empty string after reporting the
// failure.
std::string loop_add();

// Removes a device made by loop_add (LOOP_CTL_REMOVE), waiting up to
// `wait_ms` while it is still busy (a mount of it that is being dropped).
// Returns true, or false after reporting why it is still there.
bool loop_remove(const std::string& device, int wait_ms);

// A partition of an image, in bytes.
struct PartitionExtent {
  int number;
  unsigned long long start;
  unsigned long long length;
};

// "NUMBER:START:LENGTH" (decimal, bytes), or absent.
std::optional<PartitionExtent> parse_partition_extent(const std::string& text);

// Binds `image` like loop_attach, with partitions allowed on the device,
// and gives it the partitions listed (BLKPG_ADD_PARTITION: the test kernel
// may parse no partition tables itself; one it has already made is kept).
// Returns "/dev/loopN", or an empty string after reporting the failure and
// releasing the binding.
std::string loop_attach_partitioned(const std::string& image,
                                    const std::vector<PartitionExtent>& partitions);

// Every bound loop device.
std::vector<LoopBinding> bound_loops();

// The bound loop devices whose backing file is `dir` or lies below it.
std::vector<LoopBinding> loops_under(const std::string& dir);

// The bindings of now that `before` (an earlier bound_loops()) does not hold
// (a device bound since, or bound to another file), leaving out the devices
// that a mount namespace with a live process has mounted: such a binding is
// another program's, made meanwhile. (The kernel does not say who bound a
// device: another program's binding that is not mounted yet looks like
// ours.)
std::vector<LoopBinding> loops_bound_since(const std::vector<LoopBinding>& before);

// Asks the kernel to release every binding `select` returns (LOOP_CLR_FD,
// which detaches at once or on the device's last close) and waits up to
// `wait_ms` for `select` to return none. Returns the bindings still present.
std::vector<LoopBinding> release_loops(const std::function<std::vector<LoopBinding>()>& select,
                                       int wait_ms);

// release_loops for the bindings under `dir`.
std::vector<LoopBinding> release_loops_under(const std::string& dir, int wait_ms);

}  // namespace tarnwick::harness
