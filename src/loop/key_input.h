// SPDX-License-Identifier: MIT
// Key input for encrypted loop bindings: memory locking, the passphrase
// prompt or descriptor, and key-generator programs.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "loop/loop_result.h"
#include "loop/loop_status.h"

namespace tarnwick {

// True while a key generator this process started has not been collected.
bool key_generator_running();

// Locks all current and future pages of the process in memory, so that no
// key is ever written to swap. True on success; false after printing why
// (the program then ends with status 1).
bool lock_memory();

// Fills lo_encrypt_key of `status` by its type: nothing for type 0; a
// terminal prompt for XOR (which also sets the key size) and for any type
// when `pass_fd` is -1; otherwise one read of up to 32 bytes from `pass_fd`.
// When the bytes came from a key generator, the generator is collected
// before returning. done; failed when no key could be read (after printing
// why); end_program with the generator's status when it exited with a
// failure. The key field is left cleared unless done.
LoopResult read_loop_key(LoopStatus64& status, int pass_fd);

// Starts the "keygen=" program (words separated by ";") with `extra_args`
// after its own words, under the caller's real user and group IDs; returns
// the read end of the pipe carrying its standard output. The caller passes
// only the arguments it has (the loop file, then the encryption value when
// one was given). -1 after printing why the generator could not be started
// (the program then ends with status 2); the generator's own set-up
// failures end it with 1 or 2, as its status.
int start_key_generator(const std::string& keygen, const std::vector<std::string>& extra_args);

// The words of `keygen` between `separator`s, empty ones skipped, at most
// `max_words` of them in order.
std::vector<std::string> split_keygen_args(const std::string& keygen, char separator,
                                           std::size_t max_words);

// SIGCHLD handler installed by start_key_generator: collects the generator
// when it has ended; a non-zero exit status ends the process with it.
void keygen_child_ended(int signal_number);

// Exit handler registered by start_key_generator: returns once the
// generator has been collected (a non-zero exit of it becomes the status).
void keygen_wait_at_exit();

}  // namespace tarnwick
