// SPDX-License-Identifier: MIT
#include "nfs/nfs_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nfs/record_fields.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// strtol of the whole value, base 10; text that is no number counts as 0.
int option_number(const std::string& value) {
  // Leading digits count even when other text follows, so "8192k" gives 8192; base 10 makes "010"
  // ten, not eight.
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// Handles one key=value item. The fields that both kernel records share are tried first, then the
// plain integer settings, then the keywords that need treatment of their own. False means the
// keyword is unknown; a proto= or namlen= that cannot be used only warns, and parsing goes on.
bool parse_keyword(const std::string& keyword, const std::string& value, int record_version,
                   nfs_mount_data& record, NfsMountSettings& settings) {
  int number = option_number(value);
  if (set_common_record_field(record, keyword, number)) return true;
  struct SettingField {
    const char* keyword;
    int NfsMountSettings::*field;
  };
  // vers and nfsvers write the same field, so whichever comes later in the string wins.
  static constexpr SettingField setting_fields[] = {
      {"retry", &NfsMountSettings::retry},         {"port", &NfsMountSettings::port},
      {"mountport", &NfsMountSettings::mountport}, {"mountprog", &NfsMountSettings::mountprog},
      {"mountvers", &NfsMountSettings::mountvers}, {"nfsprog", &NfsMountSettings::nfsprog},
      {"nfsvers", &NfsMountSettings::nfsvers},     {"vers", &NfsMountSettings::nfsvers},
  };
  for (const SettingField& entry : setting_fields) {
    if (keyword == entry.keyword) {
      settings.*entry.field = number;
      return true;
    }
  }
  if (keyword == "mounthost") {
    // Without a delimiter find_first_of gives npos, and substr then keeps the whole value.
    settings.mounthost = value.substr(0, value.find_first_of(" \t\n\r,"));
  } else if (keyword == "proto") {
    // Only the start is compared, so "tcp6" also selects TCP. An unrecognised value leaves the
    // transport as earlier items set it.
    if (starts_with(value, "tcp")) {
      settings.tcp = 1;
    } else if (starts_with(value, "udp")) {
      settings.tcp = 0;
    } else {
      std::fputs(_("Warning: Unrecognized proto= option.\n"), stdout);
    }
  } else if (keyword == "namlen") {
    if (record_version >= 2) {
      record.namlen = number;
    } else {
      std::fputs(_("Warning: Option namlen is not supported.\n"), stdout);
    }
  } else if (keyword == "addr") {
    // Added by an earlier preparation of the same line (mtab, fstab, or the
    // record-version retry); the address is resolved again from the host.
  } else {
    std::printf(_("unknown nfs mount parameter: %s=%d\n"), keyword.c_str(), number);
    return false;
  }
  return true;
}

// Handles one word without "=". A leading "no" is stripped and turns value from 1 to 0; settings
// stored in the negative take the opposite, so "nocto" becomes "cto" with value 0 and sets nocto
// to 1. Pairs such as bg/fg and tcp/udp write one field, so the later word wins.
bool parse_flag(std::string_view item, int record_version, NfsMountSettings& settings,
                bool lenient) {
  int value = 1;
  std::string_view word = item;
  if (starts_with(word, "no")) {
    value = 0;
    word.remove_prefix(2);
  }
  int opposite = !value;
  if (word == "bg") {
    settings.bg = value;
  } else if (word == "fg") {
    settings.bg = opposite;
  } else if (word == "soft") {
    settings.soft = value;
  } else if (word == "hard") {
    settings.soft = opposite;
  } else if (word == "intr") {
    settings.intr = value;
  } else if (word == "posix") {
    settings.posix = value;
  } else if (word == "cto") {
    settings.nocto = opposite;
  } else if (word == "ac") {
    settings.noac = opposite;
  } else if (word == "tcp") {
    settings.tcp = value;
  } else if (word == "udp") {
    settings.tcp = opposite;
  } else if (word == "lock") {
    if (record_version >= 3) {
      settings.nolock = opposite;
    } else {
      std::fputs(_("Warning: option nolock is not supported.\n"), stdout);
    }
  } else if (word == "broken_suid") {
    settings.broken_suid = value;
  } else {
    return accept_unknown_flag_word(word, value, lenient);
  }
  return true;
}

}  // namespace

bool accept_unknown_flag_word(std::string_view word, bool value, bool lenient) {
  if (lenient) return true;
  // The "no" that parse_flag stripped is put back, so "nofoo" is reported as it was written.
  std::printf(_("unknown nfs mount option: %s%s\n"), value ? "" : "no", std::string(word).c_str());
  return false;
}

void reset_nfs_record(nfs_mount_data& record) {
  std::memset(&record, 0, sizeof(record));
  // This has to follow the memset, which would wipe the defaults. timeo stays 0, which
  // finish_nfs_options takes as not given.
  set_record_defaults(record);
  record.namlen = 255;
}

bool parse_nfs_options(std::string_view options, int record_version, nfs_mount_data& record,
                       NfsMountSettings& settings, bool lenient) {
  bool ok = true;
  for_each_item(options, ',', [&](std::string_view item) {
    // The callback cannot stop the iteration, so after a refusal the remaining items are passed
    // over here and only the first refused one is reported.
    if (!ok) return;
    std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      ok = parse_keyword(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)),
                         record_version, record, settings);
    } else {
      ok = parse_flag(item, record_version, settings, lenient);
    }
  });
  return ok;
}

int nfs_flags_from_settings(const NfsMountSettings& settings, int record_version) {
  int flags = 0;
  if (settings.soft) flags |= NFS_MOUNT_SOFT;
  if (settings.intr) flags |= NFS_MOUNT_INTR;
  if (settings.posix) flags |= NFS_MOUNT_POSIX;
  if (settings.nocto) flags |= NFS_MOUNT_NOCTO;
  if (settings.noac) flags |= NFS_MOUNT_NOAC;
  // From here on a bit also depends on the record: TCP needs version 2, NONLM version 3 and
  // BROKEN_SUID version 4. In an older record the setting is dropped without a message.
  if (record_version >= 2 && settings.tcp) flags |= NFS_MOUNT_TCP;
  if (record_version >= 3 && settings.nolock) flags |= NFS_MOUNT_NONLM;
  if (record_version >= 4 && settings.broken_suid) flags |= NFS_MOUNT_BROKEN_SUID;
  return flags;
}

bool finish_nfs_options(NfsMountSettings& settings, int record_version, nfs_mount_data& record) {
  record.flags = nfs_flags_from_settings(settings, record_version);
  int highest = record_version >= 4 ? 3 : 2;
  if (settings.nfsvers > highest || settings.mountvers > highest) {
    // Both checks name nfsvers: that is the number the user most likely set.
    std::fprintf(stderr, _("mount: NFSv%d not supported!\n"), settings.nfsvers);
    return false;
  }
  if (settings.nfsvers != 0) {
    // An unset mountvers follows nfsvers: 3 gives 3, 2 gives 1. The min below caps an explicit
    // one, so mountvers=3 with nfsvers=2 becomes 2.
    if (settings.mountvers == 0) settings.mountvers = settings.nfsvers >= 3 ? settings.nfsvers : 1;
    settings.mountvers = std::min(settings.mountvers, settings.nfsvers);
  }
  // The default depends on the transport, so it can be chosen only after the whole string is read.
  // The unit is a tenth of a second: 7 s for TCP, 0.7 s for UDP. An explicit timeo=0 gets the
  // default too.
  if (record.timeo == 0) record.timeo = settings.tcp ? 70 : 7;
  return true;
}

}  // namespace tarnwick
