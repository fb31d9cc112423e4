// SPDX-License-Identifier: MIT
// The type lists of a mount by trial: /etc/filesystems and
// /proc/filesystems, read in bounded lines, and the trial over both with a
// stand-in for the kernel.
//
// Input: the first byte picks the stand-in's answers, then the first list up
// to a NUL byte, then the second list (also the kernel's own list). Checked
// besides the sanitizers: a listed name is a non-empty run without blanks,
// newlines or leading white space that fits its line; the trial tries each
// name once, never "*" nor a type the probe knows, and its result agrees
// with what the stand-in answered.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fsid/probe.h"
#include "fsid/type_trial.h"
#include "fuzz_input.h"
#include "support/handles.h"
#include "support/mount_call.h"

namespace {

using namespace tarnwick;
using fuzz::check;

constexpr std::size_t LIST_LINE_CHARS = 99;

// What the stand-in for mount(2) is given and answers: a name whose last
// byte has the chosen bit set mounts; of the rest, those whose first byte
// has it fail with EIO, the others with EINVAL (not this type).
struct KernelStandIn {
  std::uint8_t mounts_bit = 1;
  std::vector<std::string> tried;
  int last_errno = 0;
};
KernelStandIn kernel;

int stand_in_mount(MountCall& call) {
  const std::string& type = *call.type;
  kernel.tried.push_back(type);
  if (static_cast<std::uint8_t>(type.back()) & kernel.mounts_bit) return 0;
  kernel.last_errno = (static_cast<std::uint8_t>(type.front()) & kernel.mounts_bit) ? EIO : EINVAL;
  errno = kernel.last_errno;
  return -1;
}

void check_names(const std::string& list) {
  if (list.empty()) return;
  std::string copy = list;
  UniqueFile stream(fmemopen(copy.data(), copy.size(), "r"));
  if (!stream) return;
  while (std::optional<std::string> name = next_fs_list_name(stream.get())) {
    check(!name->empty() && name->size() <= LIST_LINE_CHARS);
    check(name->find_first_of(" \n") == std::string::npos);
    check(name->front() != '\t' && name->front() != '\v' && name->front() != '\f' &&
          name->front() != '\r');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  kernel = KernelStandIn{};
  kernel.mounts_bit = static_cast<std::uint8_t>(1u << (input.byte() % 8));
  std::string first = input.field('\0');
  std::string second = input.rest();
  check_names(first);
  check_names(second);

  const std::string& top = fuzz::scratch_directory();
  const std::string first_path = top + "/filesystems";
  const std::string second_path = top + "/proc-filesystems";
  fuzz::write_file(first_path, first);
  fuzz::write_file(second_path, second);
  const char* const lists[] = {first_path.c_str(), second_path.c_str()};

  MountCall call;
  call.spec = "/dev/fuzz";
  call.node = "/mnt";
  std::optional<std::string> type = "before";
  int result = try_fs_type_lists(stand_in_mount, call, type, lists, second_path.c_str(), 0);
  for (std::size_t i = 0; i < kernel.tried.size(); ++i) {
    check(kernel.tried[i] != "*" && !probe_known_type(kernel.tried[i]));
    for (std::size_t j = 0; j < i; ++j) check(kernel.tried[i] != kernel.tried[j]);
  }
  if (result == 0) {
    check(!kernel.tried.empty() && type == kernel.tried.back() && call.type == type);
  } else if (result == -1) {
    check(type == "guess" && errno == EIO && kernel.last_errno == EIO);
    check(fs_list_holds(second_path.c_str(), kernel.tried.back()) == 1);
  } else {
    check(result == 1 && !type);
  }
  return 0;
}
