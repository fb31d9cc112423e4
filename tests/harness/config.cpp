// SPDX-License-Identifier: MIT
#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnwick::harness {
namespace {

// Turns the tab-separated directive file into a SandboxConfig, giving up at the first line it
// cannot accept. read_config takes one line at a time, split_tabs cuts it into a key and its
// fields, and the key together with the field count picks the branch that stores them. Numeric
// fields go through parse_number. A repeated single setting replaces the earlier one, while the
// list directives add an entry each time.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t end = line.find('\t', start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// strtoul reports overflow only through errno, hence the reset before the call, and it would wrap
// a leading minus into a large value. `out` is written only on success.
bool parse_number(const std::string& text, int base, unsigned& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value > 0xffffffffUL) return false;
  out = static_cast<unsigned>(value);
  return true;
}

}  // namespace

std::optional<SandboxConfig> read_config(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  SandboxConfig config;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split_tabs(line);
    const std::string& key = f[0];
    // split_tabs returns at least one field, so this cannot underflow. A trailing tab counts:
    // "net" followed by a tab has n == 1 and is refused.
    std::size_t n = f.size() - 1;
    bool ok = true;
    if (key == "base" && n == 1) {
      config.base = f[1];
    } else if (key == "net" && n == 0) {
      config.net = true;
    } else if (key == "run" && n == 0) {
      config.private_run = true;
    } else if (key == "tmp" && n == 0) {
      config.private_tmp = true;
    } else if (key == "new_loops" && n == 0) {
      config.release_new_loops = true;
    } else if ((key == "etc" || key == "sbin") && (n == 2 || (n == 3 && key == "etc"))) {
      Overlay layer{f[1], f[2], n == 3 ? f[3] : ""};
      (key == "etc" ? config.etc : config.sbin) = layer;
    } else if (key == "proc_bind" && n == 2) {
      config.proc_binds.push_back({f[1], f[2]});
    } else if (key == "proc_tree" && n == 1) {
      config.proc_tree = f[1];
    } else if (key == "dev_tree" && n == 0) {
      config.dev_tree = true;
    } else if (key == "dev_node" && n == 5) {
      DevNode node;
      node.name = f[1];
      node.kind = f[2] == "b" ? 'b' : 'c';
      // The mode is read as octal, so "666" gives 0666. Any kind but "b" was stored as 'c' above;
      // this test is what refuses the others.
      ok = (f[2] == "b" || f[2] == "c") && parse_number(f[3], 10, node.major) &&
           parse_number(f[4], 10, node.minor) && parse_number(f[5], 8, node.mode) &&
           !node.name.empty() && node.name.find("..") == std::string::npos;
      if (ok) config.dev_nodes.push_back(node);
    } else if (key == "patience" && n == 1) {
      ok = parse_number(f[1], 10, config.patience_ms);
    } else if (key == "bind_over" && n == 2) {
      ok = !f[1].empty() && f[1][0] == '/' && !f[2].empty() && f[2][0] == '/';
      if (ok) config.binds_over.push_back({f[1], f[2]});
    } else if (key == "command" && n == 2) {
      // NAME must be a single path component, because it is appended to kCommandsDir.
      ok = !f[1].empty() && f[1].find('/') == std::string::npos && f[1] != "." &&
           f[1] != ".." && !f[2].empty() && f[2][0] == '/';
      if (ok) config.commands.push_back({f[1], f[2]});
    } else if (key == "suid" && n == 3) {
      config.suid_copies.push_back({f[1], f[2], f[3]});
    } else {
      ok = false;
    }
    if (!ok) {
      std::ostringstream message;
      message << path << ":" << number << ": bad directive";
      error = message.str();
      return std::nullopt;
    }
  }
  // Checked after the loop because `base` may stand on any line.
  if (config.base.empty() || config.base[0] != '/') {
    error = path + ": needs an absolute base directory";
    return std::nullopt;
  }
  return config;
}

}  // namespace tarnwick::harness
