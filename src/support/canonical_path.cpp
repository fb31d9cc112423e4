// SPDX-License-Identifier: MIT
#include "support/canonical_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace tarnwick {

namespace {

// A path deeper than this many components is treated as a link loop.
constexpr int MAX_COMPONENTS = 33;
constexpr std::size_t RESOLVE_LIMIT = 4097;

// Drops the last component of `result`, but never the leading "/".
void drop_last_component(std::string& result) {
  // result ends with "/" here; step back over it and over the component.
  std::size_t end = result.size() - 1;
  if (end == 0) return;
  std::size_t slash = result.rfind('/', end - 1);
  result.resize(slash + 1);
}

// True for an absolute path that the walk would give back as it is: no
// "." or ".." component, no doubled or trailing slash, short and shallow
// enough for the walk's own limits.
bool already_canonical(std::string_view path, std::size_t limit) {
  if (path.empty() || path.front() != '/' || path.size() + 1 > limit) return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  int components = 0;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(at, end - at);
    if (component.empty() || component == "." || component == "..") return false;
    if (++components > MAX_COMPONENTS) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> resolve_path(const std::string& path, std::size_t limit) {
  // One lookup of the whole path proves what the walk would prove one
  // component at a time: when the whole path can be looked up, every
  // leading part can be too. Only a failure needs the walk, for the errno
  // it reports.
  if (already_canonical(path, limit)) {
    char scratch[1];
    if (readlink(path.c_str(), scratch, sizeof scratch) >= 0 || errno == EINVAL) return path;
  }
  return resolve_path_by_walk(path, limit);
}

std::optional<std::string> resolve_path_by_walk(const std::string& path, std::size_t limit) {
  if (limit < 3) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  std::string result;
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') {
    result = "/";
    rest.remove_prefix(1);
  } else {
    std::vector<char> cwd(limit - 2);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
    result = cwd.data();
    if (result.empty() || result.back() != '/') result += '/';
  }

  int components = 0;
  char scratch[4096];
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    std::size_t end = rest.find('/');
    std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (component == ".") continue;
    if (component == "..") {
      drop_last_component(result);
      continue;
    }
    for (char c : component) {
      if (result.size() > limit - 2) {
        errno = ENAMETOOLONG;
        return std::nullopt;
      }
      result += c;
    }
    if (++components > MAX_COMPONENTS) {
      errno = ELOOP;
      return std::nullopt;
    }
    // The link itself is kept as written; readlink only proves the component
    // exists (EINVAL: it exists and is not a link).
    if (readlink(result.c_str(), scratch, sizeof scratch) < 0 && errno != EINVAL)
      return std::nullopt;
    result += '/';
  }
  if (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::optional<std::string> canonical_name(const std::string& path) {
  if (path == "none" || path == "proc" || path == "devpts") return path;
  return resolve_path(path, RESOLVE_LIMIT);
}

std::string canonical_path(const std::string& path) {
  std::optional<std::string> resolved = canonical_name(path);
  return resolved ? *resolved : path;
}

std::string canonical_path(const char* path) { return canonical_path(std::string(path)); }

std::optional<std::string> canonical_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return canonical_path(*path);
}

}  // namespace tarnwick
