// SPDX-License-Identifier: MIT
#include "driver/propagation.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

// Turns propagation option words into mount(2) flag values and carries out lists of such changes,
// one kernel call per change. change_propagation canonicalizes the operand, hands the list to
// apply_propagation, and on a nonzero result prints the reason through report_propagation_refusal
// before it fails. Nothing is rolled back: changes made before a refusal stay in force.
// change_propagation does not look at settings.restricted; that test lives in
// refuse_propagation_for_user.
struct PropagationWord {
  std::string_view word;
  PropagationChange change;
};

constexpr PropagationWord propagation_words[] = {
    {"shared", MS_SHARED},
    {"slave", MS_SLAVE},
    {"private", MS_PRIVATE},
    {"unbindable", MS_UNBINDABLE},
    {"rshared", MS_SHARED | MS_REC},
    {"rslave", MS_SLAVE | MS_REC},
    {"rprivate", MS_PRIVATE | MS_REC},
    {"runbindable", MS_UNBINDABLE | MS_REC},
};

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::vector<std::string_view> propagation_word_names() {
  std::vector<std::string_view> names;
  for (const PropagationWord& row : propagation_words) names.push_back(row.word);
  return names;
}

std::optional<PropagationChange> propagation_word(std::string_view word) {
  for (const PropagationWord& row : propagation_words)
    if (row.word == word) return row.change;
  return std::nullopt;
}

MountCall propagation_call(const std::string& node, PropagationChange change) {
  return MountCall{"none", node, std::nullopt, change, nullptr};
}

int apply_propagation(const KernelMount& kernel_mount, const std::string& node,
                      const std::vector<PropagationChange>& changes) {
  for (PropagationChange change : changes) {
    MountCall call = propagation_call(node, change);
    // errno is read before another call can overwrite it. EINVAL replaces a zero errno, because
    // returning 0 would tell change_propagation that every change was made.
    if (kernel_mount(call) != 0) return errno != 0 ? errno : EINVAL;
  }
  return 0;
}

void report_propagation_refusal(const std::string& node, int refusal) {
  // The kernel answers EINVAL for a directory that is not the root of a
  // mount, which is the usual mistake.
  if (refusal == EINVAL)
    error(_("mount: %s is not a mount point"), node.c_str());
  else
    error(_("mount: %s: %s"), node.c_str(), std::strerror(refusal));
}

MountOutcome change_propagation(const CommandSettings& settings, const KernelMount& kernel_mount,
                                const std::string& operand,
                                const std::vector<PropagationChange>& changes) {
  std::string node = canonical_path(operand);
  // With -f no kernel call is made, so a node that is not a mount point goes unreported.
  if (settings.fake) return MountOutcome::mounted(false);
  if (int refusal = apply_propagation(kernel_mount, node, changes); refusal != 0) {
    report_propagation_refusal(node, refusal);
    return MountOutcome::failed(EXIT_FAIL);
  }
  return MountOutcome::mounted(false);
}

std::optional<MountOutcome> refuse_propagation_for_user(
    const CommandSettings& settings, const std::vector<PropagationChange>& changes) {
  // An empty list passes even for a restricted caller, so this check does not stop mounts that ask
  // for no propagation change.
  if (!settings.restricted || changes.empty()) return std::nullopt;
  error("%s", _("mount: only root can do that"));
  return MountOutcome::failed(EXIT_USAGE);
}

}  // namespace tarnwick
