// Loop devices for tests: the sandbox binds images itself with the loop
// ioctls, and releases every binding whose backing file lies under a test's
// directory. Loop devices are global, so these run outside the sandbox.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::harness {

struct LoopBinding {
  std::string device;        // "/dev/loopN"
  std::string backing_file;  // as the kernel reports it
};

// Binds `image` to a free loop device. Returns "/dev/loopN", or an empty
// string after reporting the failure.
std::string loop_attach(const std::string& image, bool read_only);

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

// The bound loop devices whose backing file is `dir` or lies below it.
std::vector<LoopBinding> loops_under(const std::string& dir);

// Asks the kernel to release every binding under `dir` (LOOP_CLR_FD, which
// detaches at once or on the device's last close) and waits up to
// `wait_ms` for them to go. Returns the bindings still present.
std::vector<LoopBinding> release_loops_under(const std::string& dir, int wait_ms);

}  // namespace tarnwick::harness
