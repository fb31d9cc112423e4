// SPDX-License-Identifier: MIT
// What a step of an NFS preparation came to: the one result the NFS
// library's preparations hand back (predicates answer bool).
#pragma once

namespace tarnwick {

struct NfsResult {
  enum class Kind {
    done,                 // prepared, resolved or loaded: go on
    retry_in_background,  // the server did not answer: go on in a child
    failed,               // reported; the mount fails with EXIT_FAIL
  };

  Kind kind = Kind::done;

  static NfsResult done() { return {Kind::done}; }
  static NfsResult retry_in_background() { return {Kind::retry_in_background}; }
  static NfsResult failed() { return {Kind::failed}; }

  bool ok() const { return kind == Kind::done; }
};

}  // namespace tarnwick
