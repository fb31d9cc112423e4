// SPDX-License-Identifier: MIT
// Lexical path canonicalisation: an absolute path with single slashes, no "."
// or ".." components and no trailing slash. Symbolic links are not followed,
// but every component must exist.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick {

// The canonical form of `path`, or the path unchanged when it cannot be
// canonicalised. "none", "proc" and "devpts" are names, not paths, and come
// back as they are. Never fails and never prints.
std::string canonical_path(const std::string& path);
// The same for a literal or C string (never null); without it a literal
// would match both other forms equally well.
std::string canonical_path(const char* path);
// The canonical form, or absent when `path` cannot be canonicalised (the
// special names come back as they are).
std::optional<std::string> canonical_name(const std::string& path);
// Absent for an absent path.
std::optional<std::string> canonical_path(const std::optional<std::string>& path);

// The canonical form, at most `limit` - 1 characters long, or absent with
// errno set: getcwd's error, readlink's error for a component that is missing
// or unreadable, ENAMETOOLONG, or ELOOP beyond 33 components.
std::optional<std::string> resolve_path(const std::string& path, std::size_t limit);

// The same, one lookup per component; resolve_path looks up a path already
// in canonical form as a whole and walks only when that fails, with the
// same result and errno either way.
std::optional<std::string> resolve_path_by_walk(const std::string& path, std::size_t limit);

}  // namespace tarnwick
