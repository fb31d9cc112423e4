#include "driver/request.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/attempt.h"
#include "driver/options.h"
#include "driver/proc_title.h"
#include "fsid/device_scan.h"
#include "fsid/partition_scan.h"
#include "support/canonical_path.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/settings.h"
#include "support/text.h"
#include "tables/mount_chain.h"

namespace tarnwick {

namespace {

// PARTUUID= texts are checked before any lookup, as UUID= texts are.
std::string partition_uuid_or_exit(const std::string& text) {
  std::optional<std::string> key = partition_uuid_key(text);
  if (!key) exit_with_message(EXIT_USAGE, "%s", _("mount: bad PARTUUID"));
  return *key;
}

// The spec forms that name a device by what it carries: the volume's UUID
// or label, or the partition's own UUID or name in its disk's table.
struct VolumeSpecForm {
  std::string_view prefix;
  const char* word;  // how the device was found, for the verbose report
  // The second device that carries the name, whose report and refusal
  // follow; null when a name on two devices is not refused.
  const char* duplicate;
  std::optional<std::string> (*lookup)(const std::string& name, int nth);
};

constexpr VolumeSpecForm VOLUME_SPEC_FORMS[] = {
    {"UUID=", N_("UUID"), nullptr,
     [](const std::string& uuid, int) { return device_by_uuid(uuid); }},
    {"LABEL=", N_("label"), N_("mount: the label %s occurs on both %s and %s\n"),
     [](const std::string& label, int nth) {
       return nth == 1 ? device_by_label(label) : second_device_with_label(label);
     }},
    {"PARTUUID=", N_("PARTUUID"), N_("mount: the PARTUUID %s occurs on both %s and %s\n"),
     [](const std::string& uuid, int nth) {
       return device_by_partition_uuid(partition_uuid_or_exit(uuid), nth);
     }},
    {"PARTLABEL=", N_("partition label"),
     N_("mount: the partition label %s occurs on both %s and %s\n"),
     [](const std::string& label, int nth) { return device_by_partition_label(label, nth); }},
};

const VolumeSpecForm* volume_spec_form(const std::string& spec) {
  for (const VolumeSpecForm& form : VOLUME_SPEC_FORMS) {
    if (starts_with(spec, form.prefix)) return &form;
  }
  return nullptr;
}

// Replaces a "UUID=", "LABEL=", "PARTUUID=" or "PARTLABEL=" spec by its
// device. Ends the program for a label or partition name or UUID on two
// devices, and outside mount-all for a spec that names none.
void resolve_volume_spec(std::string& spec) {
  const VolumeSpecForm* form = volume_spec_form(spec);
  if (form == nullptr) return;

  std::string name = spec.substr(form->prefix.size());
  std::optional<std::string> device = form->lookup(name, 1);
  if (device && form->duplicate != nullptr) {
    if (std::optional<std::string> second = form->lookup(name, 2)) {
      if (verbose)
        std::printf(_(form->duplicate), name.c_str(), device->c_str(), second->c_str());
      exit_with_message(EXIT_FAIL, _("mount: %s duplicate - not mounted"), spec.c_str());
    }
  }
  if (!device) {
    // Under mount-all the literal spec goes on and fails in the attempt,
    // so that one missing volume does not stop the others.
    if (!mount_all) exit_with_message(EXIT_USAGE, "%s", _("mount: no such partition found"));
    return;
  }
  if (verbose > 1)
    std::printf(_("mount: going to mount %s by %s\n"), device->c_str(), _(form->word));
  spec = *device;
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

  resolve_volume_spec(request.spec);
  infer_type(request.spec, request.type);

  int result = mount_attempt(request, 0);
  if (result != BACKGROUND_RETRY) return result;
  return retry_in_background(request);
}

int is_mounted(const std::string& spec, const std::string& node) {
  std::string device = spec;
  if (const VolumeSpecForm* form = volume_spec_form(spec)) {
    if (std::optional<std::string> resolved = form->lookup(spec.substr(form->prefix.size()), 1))
      device = *resolved;
  }

  std::string canonical_spec = canonical_path(device);
  std::string canonical_node = canonical_path(node);
  for (const MountEntry& entry : mtab_chain().entries)
    if (entry.spec == canonical_spec && entry.node == canonical_node) return 1;
  return 0;
}

}  // namespace tarnwick
