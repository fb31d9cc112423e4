// SPDX-License-Identifier: MIT
#include "support/help_text.h"

#include "support/messages.h"

namespace tarnwick {

void print_help_lines(std::FILE* stream, std::span<const char* const> lines) {
  for (const char* line : lines) {
    // gettext reserves the empty message for the catalogue's header.
    std::fputs(*line == '\0' ? "\n" : _(line), stream);
  }
}

}  // namespace tarnwick
