// SPDX-License-Identifier: MIT
// Synthetic volumes for the identification tests: a zero-filled image into
// which test cases write the fields the signature table looks at.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fsid/bytes.h"

namespace tarnwick::testing {

class Image {
 public:
  explicit Image(std::size_t size) : bytes_(size, 0) {}

  Image& text(std::size_t at, std::string_view text) {
    grow(at + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) bytes_[at + i] = static_cast<std::uint8_t>(text[i]);
    return *this;
  }
  Image& byte(std::size_t at, std::uint8_t value) {
    grow(at + 1);
    bytes_[at] = value;
    return *this;
  }
  Image& le16(std::size_t at, std::uint32_t value) {
    return byte(at, value & 0xFF).byte(at + 1, (value >> 8) & 0xFF);
  }
  Image& le32(std::size_t at, std::uint32_t value) {
    return le16(at, value & 0xFFFF).le16(at + 2, value >> 16);
  }
  Image& be16(std::size_t at, std::uint32_t value) {
    return byte(at, (value >> 8) & 0xFF).byte(at + 1, value & 0xFF);
  }
  Image& be32(std::size_t at, std::uint32_t value) {
    return be16(at, value >> 16).be16(at + 2, value & 0xFFFF);
  }
  Image& le64(std::size_t at, std::uint64_t value) {
    return le32(at, value & 0xFFFFFFFF).le32(at + 4, value >> 32);
  }
  // UTF-16LE code units, as exFAT, F2FS and GPT store names.
  Image& utf16(std::size_t at, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) le16(at + 2 * i, text[i]);
    return *this;
  }
  Image& fill(std::size_t at, std::size_t count, std::uint8_t value) {
    for (std::size_t i = 0; i < count; ++i) byte(at + i, value);
    return *this;
  }

  Bytes view() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // Writes the image to `path` for the tests that go through a real file.
  void save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  // Cases write only inside the size they chose; growing keeps a mistaken
  // offset from writing out of bounds.
  void grow(std::size_t size) {
    if (size > bytes_.size()) bytes_.resize(size, 0);
  }
  std::vector<std::uint8_t> bytes_;
};

// A directory of its own under the test temporary directory, removed at the
// end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fsid_test.XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void write(std::string_view name, std::string_view text) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::string path_;
};

}  // namespace tarnwick::testing
