// SPDX-License-Identifier: MIT
#include "driver/cdrom_speed.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "support/handles.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

// The number at the start of the text, as the C library's atoi reads it,
// but saturating instead of overflowing.
long leading_number(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // Only one sign is consumed, so "+-4" stops at the second one and gives 0, as does text without
  // digits.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    int digit = text[at] - '0';
    // Tests before multiplying, so value never passes INT_MAX: after 214748364 a digit 7 still
    // fits exactly, while an 8 saturates.
    if (value > (INT_MAX - digit) / 10) {
      value = INT_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

bool set_cdrom_speed(const std::string& device, const std::string& speed) {
  long number = leading_number(speed);
  // O_NONBLOCK lets the drive be opened with no disc in it; the descriptor closes itself on each
  // return.
  UniqueFd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error(_("mount: cannot open %s for setting speed"), device.c_str());
    return false;
  }
  // The speed travels as the ioctl argument itself, not through a pointer.
  if (::ioctl(fd.get(), CDROM_SELECT_SPEED, static_cast<unsigned long>(number)) != 0) {
    error(_("mount: cannot set speed: %s"), system_error_text(errno));
    return false;
  }
  return true;
}

}  // namespace tarnwick
