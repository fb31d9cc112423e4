// SPDX-License-Identifier: MIT
// Owners of a file descriptor and of a standard I/O stream: closed on every
// path out of the scope that opened them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace tarnwick {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held; returns close's result (0 when none was held).
  int reset(int fd = -1) {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = fd;
    return result;
  }

 private:
  int fd_ = -1;
};

class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(std::FILE* file) : file_(file) {}
  UniqueFile(UniqueFile&& other) noexcept : file_(other.release()) {}
  UniqueFile& operator=(UniqueFile&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  std::FILE* release() { return std::exchange(file_, nullptr); }
  // Closes the stream held; returns fclose's result (0 when none was held).
  int reset(std::FILE* file = nullptr) {
    int result = 0;
    if (file_ != nullptr) result = std::fclose(file_);
    file_ = file;
    return result;
  }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace tarnwick
