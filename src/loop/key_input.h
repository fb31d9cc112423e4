// Key input for encrypted loop bindings.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// Starts the "keygen=" program (words separated by ";") with `extra_args`
// after its own, under the caller's real uid; returns the read end of the
// pipe carrying its standard output. Failures end the program.
int start_key_generator(const std::string& keygen, const std::vector<std::string>& extra_args);

}  // namespace tarnwick
