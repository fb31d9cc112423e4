// SPDX-License-Identifier: MIT
// Prints the identity this process runs with, one "name value" a line:
// ruid, euid, rgid, egid, groups. Installed set-user-ID by the sandbox's own
// tests to show that a restricted caller really gets an effective root.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main() {
  std::printf("ruid %u\neuid %u\nrgid %u\negid %u\ngroups", getuid(), geteuid(), getgid(),
              getegid());
  int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0) count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) std::printf(" %u", groups[static_cast<std::size_t>(i)]);
  std::printf("\n");
  return 0;
}
