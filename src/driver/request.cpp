#include "driver/request.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/attempt.h"
#include "driver/options.h"
#include "driver/proc_title.h"
#include "driver/volume_lookup.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/settings.h"
#include "support/text.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

constexpr std::string_view UUID_PREFIX = "UUID=";
constexpr std::string_view LABEL_PREFIX = "LABEL=";

// Replaces a "UUID=" or "LABEL=" spec by its device. Ends the program for a
// label or UUID on two devices, and outside mount-all for a spec that names
// none. `user_entry`: the options carry "user", "users" or "owner".
void resolve_volume_spec(std::string& spec, bool user_entry) {
  bool by_uuid = starts_with(spec, UUID_PREFIX);
  bool by_label = !by_uuid && starts_with(spec, LABEL_PREFIX);
  if (!by_uuid && !by_label) return;
  // A caller who is not root learns which device carries a name only for
  // an entry such a caller may mount; any other is refused as it is named.
  if (restricted && !user_entry) return;

  std::string name = spec.substr(by_uuid ? UUID_PREFIX.size() : LABEL_PREFIX.size());
  VolumeMatches found = find_volume(by_uuid, name, user_entry);
  if (found.second) {
    if (verbose)
      std::printf(by_uuid ? _("mount: the UUID %s occurs on both %s and %s\n")
                          : _("mount: the label %s occurs on both %s and %s\n"),
                  name.c_str(), found.first->c_str(), found.second->c_str());
    exit_with_message(EXIT_FAIL, _("mount: %s duplicate - not mounted"), spec.c_str());
  }
  if (!found.first) {
    // Under mount-all the literal spec goes on and fails in the attempt,
    // so that one missing volume does not stop the others.
    if (!mount_all) exit_with_message(EXIT_USAGE, "%s", _("mount: no such partition found"));
    return;
  }
  if (verbose > 1)
    std::printf(_("mount: going to mount %s by %s\n"), found.first->c_str(),
                by_uuid ? _("UUID") : _("label"));
  spec = *found.first;
}

// The type that the shape of the spec implies when none was given: host:dir
// is NFS, //host/share is SMB.
void infer_type(const std::string& spec, std::optional<std::string>& type) {
  if (type || kind_flags != 0) return;
  if (spec.find(':') != std::string::npos) {
    type = "nfs";
    if (verbose) std::printf("%s", _("mount: no type was given - I'll assume nfs because of the colon\n"));
  } else if (starts_with(spec, "//")) {
    type = "smbfs";
    if (verbose)
      std::printf("%s", _("mount: no type was given - I'll assume smbfs because of the // prefix\n"));
  }
}

// Goes on with a mount that the NFS preparation could not finish now. The
// caller gets 0 at once; the retry never returns to it.
int retry_in_background(const AttemptRequest& request) {
  std::printf(_("mount: backgrounding \"%s\"\n"), request.spec.c_str());
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(stdout);
  pid_t child = fork();
  if (child > 0) return 0;

  // In the child, or here when fork failed: the retry runs to its end.
  AttemptRequest retry = request;
  retry.in_background = 1;
  proc_title_set("mount", retry.spec.c_str());
  int result = mount_attempt(retry, 0);
  if (verbose && result != 0) std::printf(_("mount: giving up \"%s\"\n"), retry.spec.c_str());
  std::exit(0);
}

}  // namespace

int mount_request(const std::string& spec, const std::string& node,
                  const std::optional<std::string>& type,
                  const std::optional<std::string>& fstab_options,
                  const std::optional<std::string>& command_options, int freq, int passno) {
  AttemptRequest request;
  // Command-line options come last, so their keywords win over fstab's.
  request.options = join_options(substitute_user_ids(fstab_options), command_options);
  request.spec = spec;
  request.node = node;
  request.type = type;
  request.freq = freq;
  request.passno = passno;

  resolve_volume_spec(request.spec, names_user_mount(request.options));
  infer_type(request.spec, request.type);

  int result = mount_attempt(request, 0);
  if (result != BACKGROUND_RETRY) return result;
  return retry_in_background(request);
}

int is_mounted(const std::string& spec, const std::string& node,
               const std::optional<std::string>& options) {
  std::string device = spec;
  bool by_uuid = starts_with(spec, UUID_PREFIX);
  if (by_uuid || starts_with(spec, LABEL_PREFIX)) {
    std::string name = spec.substr(by_uuid ? UUID_PREFIX.size() : LABEL_PREFIX.size());
    if (std::optional<std::string> resolved =
            find_volume(by_uuid, name, names_user_mount(options)).first)
      device = *resolved;
  }

  std::string canonical_spec = canonical_path(device);
  std::string canonical_node = canonical_path(node);
  for (const MountEntry& entry : mtab_chain().entries)
    if (entry.spec == canonical_spec && entry.node == canonical_node) return 1;
  return 0;
}

}  // namespace tarnwick
