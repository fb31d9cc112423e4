// SPDX-License-Identifier: MIT
// What became of one mount: the one result every step of a mount hands
// back, and the one the request layer acts on. Nothing below the command's
// top level ends the process; a failure that ends the whole run travels up
// as `end_program`.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

struct MountOutcome {
  enum class Kind {
    mounted,              // done: by the kernel, by a helper program, or faked (-f)
    failed,               // reported; `status` holds the exit status bits
    retry_read_only,      // write-protected: try again read-only, as `retry_type`
    retry_in_background,  // the NFS server is not answering: go on in a child
    retry_nfs_record,     // the kernel refused the NFS record: again with `record_version`
    retry_nfs_version,    // the NFS server does not offer the version: offer the next
    retry_nfs_address,    // the NFS server refused at this address: try the next
    end_program,          // reported; the run ends with exactly `status`
  };

  Kind kind = Kind::mounted;
  int status = 0;
  // mounted: by a mount(2) call of this process (mount-all counts these).
  bool by_kernel = false;
  // retry_read_only: the type the next attempt takes (absent: guessed).
  std::optional<std::string> retry_type;
  // retry_nfs_record: the NFS mount record version the next attempt prepares.
  int record_version = 0;

  static MountOutcome mounted(bool by_kernel) { return {Kind::mounted, 0, by_kernel, {}}; }
  static MountOutcome failed(int status) { return {Kind::failed, status, false, {}}; }
  static MountOutcome end_program(int status) { return {Kind::end_program, status, false, {}}; }
  static MountOutcome retry_read_only(std::optional<std::string> type) {
    return {Kind::retry_read_only, 0, false, std::move(type)};
  }
  static MountOutcome retry_in_background() { return {Kind::retry_in_background, 0, false, {}}; }
  static MountOutcome retry_nfs_record(int version) {
    return {Kind::retry_nfs_record, 0, false, {}, version};
  }
  static MountOutcome retry_nfs_version() { return {Kind::retry_nfs_version, 0, false, {}}; }
  static MountOutcome retry_nfs_address() { return {Kind::retry_nfs_address, 0, false, {}}; }

  // The exit status bits this outcome contributes: 0 once mounted.
  int exit_status() const { return kind == Kind::mounted ? 0 : status; }
};

}  // namespace tarnwick
