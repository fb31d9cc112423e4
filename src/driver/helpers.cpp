// SPDX-License-Identifier: MIT
#include "driver/helpers.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/options.h"
#include "support/exit_status.h"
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
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    int digit = text[at] - '0';
    if (value > (INT_MAX - digit) / 10) {
      value = INT_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<int> run_mount_helper(const CommandSettings& settings, HelperPrograms& helpers,
                                    const std::string& spec, const std::string& node,
                                    const std::optional<std::string>& type,
                                    const ParsedOptions& options) {
  if (!settings.use_helpers || !type) return std::nullopt;
  std::optional<std::string> path = helpers.find(*type);
  if (!path) return std::nullopt;

  std::string text = rebuild_option_string(options, std::nullopt, std::nullopt);
  std::vector<std::string> words = {*path, spec, node};
  if (settings.lenient) words.push_back("-s");
  if (settings.nomtab) words.push_back("-n");
  if (settings.verbose != 0) words.push_back("-v");
  words.push_back("-o");
  words.push_back(text);
  for (std::string& word : helpers.type_words(*path, *type)) words.push_back(std::move(word));
  std::optional<int> status = run_helper_program(words);
  if (!status) error(_("mount: cannot fork: %s"), system_error_text(errno));
  return status;
}

bool set_cdrom_speed(const std::string& device, const std::string& speed) {
  long number = leading_number(speed);
  UniqueFd fd(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error(_("mount: cannot open %s for setting speed"), device.c_str());
    return false;
  }
  if (::ioctl(fd.get(), CDROM_SELECT_SPEED, static_cast<unsigned long>(number)) != 0) {
    error(_("mount: cannot set speed: %s"), system_error_text(errno));
    return false;
  }
  return true;
}

}  // namespace tarnwick
