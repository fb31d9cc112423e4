// SPDX-License-Identifier: MIT
// What an action of the loop library came to: the one result its routines
// hand back (predicates answer bool).
#pragma once

namespace tarnwick {

struct LoopResult {
  enum class Kind {
    done,         // as asked: bound, released, converted, read
    failed,       // reported, unless the routine says errno tells why
    end_program,  // reported; the program ends with exactly `status`
  };

  Kind kind = Kind::done;
  int status = 0;          // end_program: the status the program ends with
  bool read_only = false;  // done by a binding: the device is bound read-only

  static LoopResult done() { return {Kind::done, 0, false}; }
  static LoopResult bound(bool read_only) { return {Kind::done, 0, read_only}; }
  static LoopResult failed() { return {Kind::failed, 0, false}; }
  static LoopResult end_program(int status) { return {Kind::end_program, status, false}; }

  bool ok() const { return kind == Kind::done; }
};

}  // namespace tarnwick
