// SPDX-License-Identifier: MIT
#include "driver/helpers.h"

#include <cerrno>
#include <vector>

#include "driver/options.h"
#include "support/messages.h"

namespace tarnwick {

// Looks up an external program for the mount's type, builds its argument list from the settings
// and options, runs it and returns its status unjudged, so a nonzero status is left to the caller.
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
  // Added even when the text is empty, so the list keeps its shape.
  words.push_back("-o");
  words.push_back(text);
  for (std::string& word : helpers.type_words(*path, *type)) words.push_back(std::move(word));
  std::optional<int> status = run_helper_program(words);
  // errno must still be the one the failed run left, so put no other call before this.
  if (!status) error(_("mount: cannot fork: %s"), system_error_text(errno));
  return status;
}

}  // namespace tarnwick
