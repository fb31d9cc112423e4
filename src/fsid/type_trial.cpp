// SPDX-License-Identifier: MIT
#include "fsid/type_trial.h"

#include <cerrno>
#include <vector>

#include "fsid/line_chunks.h"
#include "fsid/probe.h"
#include "support/handles.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

// Both list files are read through a 100-byte line buffer.
constexpr std::size_t LIST_LINE_CHARS = 99;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

}  // namespace

std::optional<std::string> fs_list_line_name(std::string_view line) {
  // "nodev" must open the line; any white space after it (even none) and at
  // least one further character make the line a nodev line.
  if (line.substr(0, 5) == "nodev") {
    std::size_t rest = skip_space(line, 5);
    if (rest < line.size()) return std::nullopt;
  }
  std::size_t start = skip_space(line, 0);
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\n') ++end;
  if (end == start) return std::nullopt;
  return std::string(line.substr(start, end - start));
}

std::optional<std::string> next_fs_list_name(std::FILE* stream) {
  while (std::optional<std::string> line = read_line_chunk(stream, LIST_LINE_CHARS)) {
    if (std::optional<std::string> name = fs_list_line_name(*line)) return name;
  }
  return std::nullopt;
}

int fs_list_holds(const char* list_path, std::string_view type) {
  UniqueFile list(std::fopen(list_path, "re"));
  if (!list) return -1;
  while (std::optional<std::string> name = next_fs_list_name(list.get())) {
    if (*name == type) return 1;
  }
  return 0;
}

int kernel_lists_fs_type(std::string_view type) { return fs_list_holds(PROC_FILESYSTEMS, type); }

int try_fs_type_lists(const KernelMount& kernel_mount, MountCall& call,
                      std::optional<std::string>& type, std::span<const char* const> list_paths,
                      const char* kernel_list, int verbose) {
  type.reset();
  std::vector<std::string> tried_types;
  for (const char* path : list_paths) {
    UniqueFile list(std::fopen(path, "re"));
    if (!list) continue;
    for (;;) {
      std::optional<std::string> name = next_fs_list_name(list.get());
      // A list that ends without "*" is the last one consulted.
      if (!name) {
        list.reset();
        errno = 0;
        return 1;
      }
      if (*name == "*") break;
      if (probe_known_type(*name)) continue;
      bool tried = false;
      for (const std::string& earlier : tried_types) tried = tried || earlier == *name;
      if (tried) continue;
      tried_types.push_back(*name);
      call.type = *name;
      if (verbose) {
        std::printf(_("Trying %s\n"), name->c_str());
        std::fflush(stdout);
      }
      if (kernel_mount(call) == 0) {
        list.reset();
        errno = 0;
        type = *name;
        return 0;
      }
      int saved_error = errno;
      // EINVAL: the superblock is not this type's. Other errors count only
      // for a type the kernel really has; any other name may simply be
      // unknown to it (ENODEV).
      if (saved_error == EINVAL) continue;
      if (fs_list_holds(kernel_list, *name) != 1) continue;
      type = "guess";
      list.reset();  // closing must not disturb the error handed back
      errno = saved_error;
      return -1;
    }
  }
  return 1;
}

int try_fs_types(const KernelMount& kernel_mount, MountCall& call,
                 std::optional<std::string>& type, int verbose) {
  static constexpr const char* lists[] = {ETC_FILESYSTEMS, PROC_FILESYSTEMS};
  return try_fs_type_lists(kernel_mount, call, type, lists, PROC_FILESYSTEMS, verbose);
}

}  // namespace tarnwick
