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

}  // namespace

std::optional<std::string> resolve_path(const std::string& path, std::size_t limit) {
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

std::string canonical_path(const std::string& path) {
  if (path == "none" || path == "proc" || path == "devpts") return path;
  std::optional<std::string> resolved = resolve_path(path, RESOLVE_LIMIT);
  return resolved ? *resolved : path;
}

std::string canonical_path(const char* path) { return canonical_path(std::string(path)); }

std::optional<std::string> canonical_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return canonical_path(*path);
}

}  // namespace tarnwick
