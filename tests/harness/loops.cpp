// SPDX-License-Identifier: MIT
#include "loops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "files.h"
#include "support/handles.h"

namespace tarnwick::harness {
namespace {

void sleep_ms(int ms) {
  // The split keeps the nanosecond part below one second, as nanosleep requires: 1500 ms becomes 1
  // s and 500000000 ns.
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&pause, nullptr);
}

// Compares text alone and resolves no links, so `dir` must be spelled the way the kernel reports
// backing files. It must not be empty, since back() is called on it.
bool under(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  // A shared prefix is not enough: for "/tmp/a", the path "/tmp/a/img" passes but "/tmp/ab/img"
  // fails, as the character after the prefix is 'b'. The last test serves a `dir` that already
  // ends in a slash.
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.back() == '/';
}

// An unreadable file and an empty one both give an empty string; bound_loops() relies on that to
// pass over unbound devices.
std::string read_line(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !read_all(fd.get(), text)) return {};
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The inode numbers are compared as well as the path, so a device rebound to a different file at
// the same path counts as a new binding.
bool same_binding(const LoopBinding& a, const LoopBinding& b) {
  return a.device == b.device && a.backing_file == b.backing_file &&
         a.backing_device == b.backing_device && a.backing_inode == b.backing_inode;
}

// The "major:minor" of every mount in every mount namespace that a process
// lives in, each namespace read once.
std::set<std::string> mounted_devices() {
  std::set<std::string> devices;
  std::set<std::pair<dev_t, ino_t>> namespaces;
  DIR* proc = ::opendir("/proc");
  // With an empty set, loops_bound_since() filters out nothing as mounted.
  if (proc == nullptr) return devices;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat ns {};
    // A process may exit between readdir and this call, so a failure here just skips it.
    if (::stat(("/proc/" + pid + "/ns/mnt").c_str(), &ns) != 0) continue;
    // The device and inode of the ns/mnt file identify the namespace; `second` is false when an
    // earlier process already led to it.
    if (!namespaces.insert({ns.st_dev, ns.st_ino}).second) continue;
    UniqueFd fd(::open(("/proc/" + pid + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
    std::string table;
    if (!fd || !read_all(fd.get(), table)) continue;
    // Field 3 of a line: "ID PARENT MAJOR:MINOR ...".
    std::size_t line = 0;
    while (line < table.size()) {
      std::size_t end = table.find('\n', line);
      if (end == std::string::npos) end = table.size();
      std::size_t first = table.find(' ', line);
      // A search may run past this line into the next one, so each position is checked against
      // `end`; npos fails that check too. For "36 25 7:3 / /mnt" the spaces are at 2, 5 and 9, and
      // the text inserted is substr(6, 3), "7:3".
      std::size_t second = first < end ? table.find(' ', first + 1) : std::string::npos;
      std::size_t third = second < end ? table.find(' ', second + 1) : std::string::npos;
      if (third < end) devices.insert(table.substr(second + 1, third - second - 1));
      line = end + 1;
    }
  }
  ::closedir(proc);
  return devices;
}

std::string attach(const std::string& image, bool read_only, __u32 flags) {
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    report_errno("open /dev/loop-control");
    return {};
  }
  // This descriptor is needed until LOOP_CONFIGURE succeeds; the kernel then holds its own
  // reference to the file, so closing ours on return does not unbind the device.
  UniqueFd file(::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!file) {
    report_errno("open " + image);
    return {};
  }
  // Another test may take the device between GET_FREE and CONFIGURE: the
  // kernel then says EBUSY and we ask for the next free one.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The number is not reserved for us, which is why the whole sequence from here on is repeated
    // after a lost race.
    int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      report_errno("LOOP_CTL_GET_FREE");
      return {};
    }
    std::string device = "/dev/loop" + std::to_string(number);
    UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop) {
      // The node may appear a moment after the kernel created the device.
      if (errno == ENOENT) {
        // This wait uses up one of the 64 attempts, so a node that never appears costs about 1.3
        // seconds in all.
        sleep_ms(20);
        continue;
      }
      report_errno("open " + device);
      return {};
    }
    // Zeroed fields mean offset 0 and no size limit, so the device covers the whole image.
    loop_config config{};
    config.fd = static_cast<__u32>(file.get());
    config.info.lo_flags = (read_only ? LO_FLAGS_READ_ONLY : 0) | flags;
    // At most LO_NAME_SIZE - 1 bytes are copied into the zeroed field, so a longer path is cut and
    // still ends in a NUL.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(),
                 LO_NAME_SIZE - 1);
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return device;
    if (errno != EBUSY) {
      report_errno("LOOP_CONFIGURE " + device);
      return {};
    }
  }
  report("no free loop device after 64 attempts");
  return {};
}

bool add_partition(int loop, const std::string& device, const PartitionExtent& extent) {
  std::string name = device.substr(device.rfind('/') + 1);
  std::string made = "/sys/block/" + name + "/" + name + "p" + std::to_string(extent.number);
  // For "/dev/loop5" and partition 2 this looks for /sys/block/loop5/loop5p2. The start and length
  // of a partition found there are not compared with `extent`.
  if (::access(made.c_str(), F_OK) == 0) return true;
  blkpg_partition partition{};
  partition.start = static_cast<long long>(extent.start);
  partition.length = static_cast<long long>(extent.length);
  partition.pno = extent.number;
  blkpg_ioctl_arg request{};
  request.op = BLKPG_ADD_PARTITION;
  request.datalen = sizeof partition;
  request.data = &partition;
  if (::ioctl(loop, BLKPG, &request) == 0) return true;
  report_errno("BLKPG_ADD_PARTITION " + std::to_string(extent.number) + " on " + device);
  return false;
}

}  // namespace

std::string loop_attach(const std::string& image, bool read_only) {
  return attach(image, read_only, 0);
}

std::string loop_add() {
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    report_errno("open /dev/loop-control");
    return {};
  }
  // LOOP_CTL_GET_FREE hands out the lowest free number, so a high one is
  // taken by another program only once every device below it is bound.
  constexpr int kFirst = 4096;
  constexpr int kTries = 4096;
  for (int number = kFirst; number < kFirst + kTries; ++number) {
    if (::ioctl(control.get(), LOOP_CTL_ADD, number) < 0) {
      // The number is already in use, so try the next one; any other error ends the search.
      if (errno == EEXIST) continue;
      report_errno("LOOP_CTL_ADD " + std::to_string(number));
      return {};
    }
    std::string device = "/dev/loop" + std::to_string(number);
    for (int waited = 0; ::access(device.c_str(), F_OK) != 0; waited += 10) {
      // Gives up after about five seconds and removes the new device again, so that the failure
      // does not leave it behind.
      if (waited >= 5000) {
        report(device + " did not appear");
        ::ioctl(control.get(), LOOP_CTL_REMOVE, number);
        return {};
      }
      sleep_ms(10);
    }
    return device;
  }
  report("no loop device number free from " + std::to_string(kFirst));
  return {};
}

bool loop_remove(const std::string& device, int wait_ms) {
  const std::string prefix = "/dev/loop";
  // Stays -1 unless the name is exactly the prefix and digits: "/dev/loop7" gives 7, while
  // "/dev/loop7p1" and "/dev/loop-control" are refused.
  int number = -1;
  if (device.compare(0, prefix.size(), prefix) == 0 && device.size() > prefix.size() &&
      device.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
    number = std::atoi(device.c_str() + prefix.size());
  if (number < 0) {
    report("not a loop device: " + device);
    return false;
  }
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    report_errno("open /dev/loop-control");
    return false;
  }
  for (int waited = 0;; waited += 50) {
    // ENODEV counts as success, because the device is already gone.
    if (::ioctl(control.get(), LOOP_CTL_REMOVE, number) == 0 || errno == ENODEV) return true;
    // EBUSY alone is worth waiting for. With `wait_ms` 0 there is a single try.
    if (errno != EBUSY || waited >= wait_ms) {
      report_errno("LOOP_CTL_REMOVE " + device);
      return false;
    }
    sleep_ms(50);
  }
}

std::optional<PartitionExtent> parse_partition_extent(const std::string& text) {
  PartitionExtent extent{};
  int used = 0;
  // %n stores how many characters were consumed and does not add to the result of 3. "1:0:512"
  // consumes all 7; "1:0:512x" also stores 7 but has 8, so trailing text is refused.
  if (std::sscanf(text.c_str(), "%d:%llu:%llu%n", &extent.number, &extent.start, &extent.length,
                  &used) != 3 ||
      static_cast<std::size_t>(used) != text.size() || extent.number < 1)
    return std::nullopt;
  return extent;
}

std::string loop_attach_partitioned(const std::string& image,
                                    const std::vector<PartitionExtent>& partitions) {
  std::string device = attach(image, false, LO_FLAGS_PARTSCAN);
  if (device.empty()) return device;
  // attach() returns just the name and has closed its own descriptor, so the partition and release
  // calls need a new one.
  UniqueFd loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  bool added = static_cast<bool>(loop);
  if (!loop) report_errno("open " + device);
  for (const PartitionExtent& extent : partitions) {
    // After the first failure the remaining extents are skipped.
    if (added) added = add_partition(loop.get(), device, extent);
  }
  if (added) return device;
  // Our own descriptor is still open here; if the kernel defers the detach to the last close,
  // leaving this function supplies ours.
  if (loop) ::ioctl(loop.get(), LOOP_CLR_FD, 0);
  return {};
}

std::vector<LoopBinding> bound_loops() {
  std::vector<LoopBinding> found;
  DIR* block = ::opendir("/sys/block");
  if (block == nullptr) return found;
  while (dirent* entry = ::readdir(block)) {
    std::string name = entry->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    // Absent when the device is not bound.
    std::string backing = read_line("/sys/block/" + name + "/loop/backing_file");
    if (backing.empty()) continue;
    LoopBinding binding{"/dev/" + name, backing, read_line("/sys/block/" + name + "/dev")};
    UniqueFd loop(::open(binding.device.c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 status{};
    // If the device cannot be opened or queried, the binding is still listed, with both numbers
    // left at 0.
    if (loop && ::ioctl(loop.get(), LOOP_GET_STATUS64, &status) == 0) {
      binding.backing_device = status.lo_device;
      binding.backing_inode = status.lo_inode;
    }
    found.push_back(binding);
  }
  ::closedir(block);
  return found;
}

std::vector<LoopBinding> loops_under(const std::string& dir) {
  std::vector<LoopBinding> found = bound_loops();
  std::erase_if(found, [&](const LoopBinding& b) { return !under(b.backing_file, dir); });
  return found;
}

std::vector<LoopBinding> loops_bound_since(const std::vector<LoopBinding>& before) {
  std::vector<LoopBinding> found = bound_loops();
  std::erase_if(found, [&](const LoopBinding& now) {
    return std::any_of(before.begin(), before.end(),
                       [&](const LoopBinding& then) { return same_binding(now, then); });
  });
  // Spares the walk through /proc when there is nothing to filter.
  if (found.empty()) return found;
  // Read after the list of bindings, so a device mounted in between is still recognised as in use.
  std::set<std::string> in_use = mounted_devices();
  std::erase_if(found, [&](const LoopBinding& b) { return in_use.count(b.major_minor) != 0; });
  return found;
}

std::vector<LoopBinding> release_loops(const std::function<std::vector<LoopBinding>()>& select,
                                       int wait_ms) {
  std::vector<LoopBinding> left = select();
  // A release pass and a fresh select() come before the time check, so even `wait_ms` 0 makes one
  // full attempt.
  for (int waited = 0;; waited += 50) {
    for (const LoopBinding& binding : left) {
      // The descriptor closes at the end of each iteration, before select() runs again; kept open,
      // it would itself hold back a detach that waits for the last close.
      UniqueFd loop(::open(binding.device.c_str(), O_RDONLY | O_CLOEXEC));
      // ENXIO: already unbound; a busy device is marked to detach on last close.
      if (loop) ::ioctl(loop.get(), LOOP_CLR_FD, 0);
    }
    left = select();
    if (left.empty() || waited >= wait_ms) return left;
    sleep_ms(50);
  }
}

std::vector<LoopBinding> release_loops_under(const std::string& dir, int wait_ms) {
  return release_loops([&] { return loops_under(dir); }, wait_ms);
}

}  // namespace tarnwick::harness
