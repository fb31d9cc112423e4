// SPDX-License-Identifier: MIT
// Path canonicalisation over arbitrary path text, inside a scratch tree of
// directories, files and symbolic links (to a parent, to the root, to
// themselves, to nothing) that is made once and is the working directory
// while the routine runs. An absolute input is taken inside the tree too;
// ".." may still climb out of it, where the routine only reads (readlink),
// as it does everywhere.
//
// Input: the first byte picks the length limit, the rest is the path.
// Checked besides the sanitizers: a result is absolute, shorter than the
// limit, has no empty, "." or ".." component and no trailing slash, and
// (when it has no more components than one resolution may walk) comes back
// unchanged when resolved again; canonical_path gives a canonical path or
// the path itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "support/canonical_path.h"

namespace {

using namespace tarnwick;
using fuzz::check;

constexpr std::size_t LIMITS[] = {0, 1, 2, 3, 4, 8, 20, 64, 100, 255, 256, 1024, 4096, 4097, 8192};
// Components one resolution walks before it calls the path a loop.
constexpr int MAX_COMPONENTS = 33;

void make_tree(const std::string& top) {
  namespace fs = std::filesystem;
  fs::create_directories(top + "/a/b/c");
  fs::create_directories(top + "/d/d/d/d/d/d/d/d");
  fs::create_directories(top + "/" + std::string(255, 'n'));
  fuzz::write_file(top + "/a/f", "file\n");
  fs::create_directory_symlink("..", top + "/a/up");
  fs::create_directory_symlink("/", top + "/a/root");
  fs::create_directory_symlink("b/c", top + "/a/deep");
  fs::create_symlink("self", top + "/self");
  fs::create_symlink("nowhere", top + "/dangling");
}

bool is_canonical(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    std::size_t end = rest.find('/');
    std::string_view component = rest.substr(0, end);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

int components(const std::string& path) {
  int count = 0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) count += path[i] == '/';
  return count;
}

// The directory the fuzzer was started in, held open: libFuzzer reads and
// writes its corpus and crash files by paths relative to it.
int start_directory = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree(fuzz::scratch_directory());
  start_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_directory < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::size_t limit = LIMITS[input.byte() % std::size(LIMITS)];
  std::string path = input.rest();
  if (!path.empty() && path.front() == '/') path = fuzz::scratch_directory() + path;

  // Only a relative path depends on the working directory (the routine
  // starts from getcwd); it is the scratch tree while the routine runs.
  if (::chdir(fuzz::scratch_directory().c_str()) != 0) std::abort();
  std::optional<std::string> resolved = resolve_path(path, limit);
  std::optional<std::string> again;
  bool walks_again = resolved && components(*resolved) <= MAX_COMPONENTS;
  if (walks_again) again = resolve_path(*resolved, limit);
  std::string canonical = canonical_path(path);
  if (::fchdir(start_directory) != 0) std::abort();

  if (resolved) {
    check(is_canonical(*resolved));
    check(resolved->size() < limit);
    if (walks_again) check(again == resolved);
  }
  check(canonical == path || is_canonical(canonical));
  return 0;
}
