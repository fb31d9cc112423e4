// SPDX-License-Identifier: MIT
// What the fuzz targets share: the check that ends a run, muting the
// program's own messages, cutting an input into fields, and a scratch
// directory that lives as long as the fuzzing process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tarnwick::fuzz {

// Ends the run as a crash (libFuzzer keeps the input) when `holds` is false.
inline void check(bool holds) {
  if (!holds) __builtin_trap();
}

// The routines under test report on standard output and standard error
// through the C streams. The sanitizers and libFuzzer write to descriptor 2
// through their own handles, so muting the streams hides only the program's
// messages (which are still formatted).
inline void mute_program_messages() {
  if (std::FILE* quiet = std::fopen("/dev/null", "w")) {
    stdout = quiet;
    stderr = quiet;
  }
}

// The input read front to back: single bytes that choose a variant, then
// fields separated by a byte of the caller's choice.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, or 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  // Text up to the next `separator` (dropped) or to the end.
  std::string field(char separator) {
    std::size_t end = rest_.find(separator);
    std::string text(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return text;
  }
  // Everything not read yet.
  std::string rest() {
    std::string text(rest_);
    rest_ = {};
    return text;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A directory made under $TMPDIR (or /tmp) on first use and removed when the
// fuzzing process exits normally.
inline const std::string& scratch_directory() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tarnwick-fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const bool removal_registered = [] {
    return std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_directory(), ignored);
    }) == 0;
  }();
  (void)removal_registered;
  return path;
}

// Replaces the file at `path` with `bytes`.
inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarnwick::fuzz
