// SPDX-License-Identifier: MIT
// File helpers of the sandbox tool: copies that keep what overlayfs cares
// about (modes, owners, symbolic links, whiteouts), and whole-file reads and
// writes on descriptors.
#pragma once

#include <string>

namespace tarnwick::harness {

// Writes "sandbox: <what>: <system error>" to standard error.
void report_errno(const std::string& what);

// Writes "sandbox: <what>" to standard error.
void report(const std::string& what);

// Copies the tree at `from` into the existing directory `to` (regular files,
// directories, symbolic links, device nodes, with modes and owners).
// Returns true, or false after reporting the first failure.
bool copy_tree(const std::string& from, const std::string& to);

// Copies one regular file to `to` (created or truncated) with `mode`, owned by
// root. Returns true, or false after reporting the failure.
bool copy_file(const std::string& from, const std::string& to, unsigned mode);

// Creates the directories leading to `path` (not `path` itself), mode 0755.
// Returns true, or false after reporting the failure.
bool make_parents(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes. Returns true, or false
// with errno set.
bool write_all(int fd, const std::string& data);

// Reads `fd` to its end into `out`. Returns true, or false with errno set.
bool read_all(int fd, std::string& out);

}  // namespace tarnwick::harness
