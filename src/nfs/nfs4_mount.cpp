// SPDX-License-Identifier: MIT
#include "nfs/nfs4_mount.h"

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nfs/host_address.h"
#include "nfs/nfs_mount.h"
#include "nfs/nfs_options.h"
#include "nfs/record_fields.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// Builds the kernel's NFSv4 mount record from a device string and an option list.
// prepare_nfs4_mount finds the target and the local address, sets defaults, then runs
// parse_nfs4_options, which sends key=value items to parse_nfs4_keyword and bare words to
// parse_nfs4_flag. Options can therefore override the defaults, and the flag words reach the
// record as bits only after parsing. The finished record points into the PreparedNfsMount, which
// must stay in place and unchanged while the record is in use.
inline constexpr int PROTOCOL_TCP = 6;
inline constexpr int PROTOCOL_UDP = 17;

bool parse_nfs4_keyword(const std::string& keyword, const std::string& value,
                        nfs4_mount_data& record, char (&client_address)[16],
                        std::optional<int>& flavour) {
  // Text that does not start with a number gives 0. The branches that need text read value itself.
  int number = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
  if (set_common_record_field(record, keyword, number)) return true;
  if (keyword == "retry" || keyword == "port" || keyword == "addr") {
    // The kernel's NFSv4 client finds the port itself and there is no
    // background retry; addr= is what an earlier preparation appended.
  } else if (keyword == "proto") {
    // A prefix is enough, so "tcp6" selects TCP. An unknown protocol only warns and keeps the one
    // already set.
    if (starts_with(value, "tcp")) {
      record.proto = PROTOCOL_TCP;
    } else if (starts_with(value, "udp")) {
      record.proto = PROTOCOL_UDP;
    } else {
      std::fputs(_("Warning: Unrecognized proto= option.\n"), stdout);
    }
  } else if (keyword == "clientaddr") {
    constexpr std::size_t longest = sizeof(client_address) - 1;
    // An overlong address is reported and then cut to 15 characters, the most a dotted IPv4
    // address needs; parsing goes on.
    if (value.size() > longest) std::printf(_("Invalid client address %s"), value.c_str());
    std::size_t length = std::min(value.size(), longest);
    std::memcpy(client_address, value.data(), length);
    client_address[length] = '\0';
  } else if (keyword == "sec") {
    flavour = security_flavour_for(value);
    if (!flavour) {
      std::printf(_("unknown security type %s\n"), value.c_str());
      return false;
    }
  } else {
    std::printf(_("unknown nfs mount parameter: %s=%d\n"), keyword.c_str(), number);
    return false;
  }
  return true;
}

bool parse_nfs4_flag(std::string_view item, Nfs4MountSettings& settings, bool lenient) {
  int value = 1;
  std::string_view word = item;
  // "nointr" becomes the word "intr" with value 0. For words stored in the opposite sense the
  // value is inverted, so "hard" clears soft and "nohard" sets it.
  if (starts_with(word, "no")) {
    value = 0;
    word.remove_prefix(2);
  }
  if (word == "bg" || word == "fg") {
    // No background retry for NFSv4; accepted so that shared fstab lines work.
  } else if (word == "soft") {
    settings.soft = value;
  } else if (word == "hard") {
    settings.soft = !value;
  } else if (word == "intr") {
    settings.intr = value;
  } else if (word == "cto") {
    settings.nocto = !value;
  } else if (word == "ac") {
    settings.noac = !value;
  } else {
    return accept_unknown_flag_word(word, value, lenient);
  }
  return true;
}

}  // namespace

// The longer names are tested first because "krb5" is a prefix of both; tested first, it would
// catch "krb5i" and "krb5p". Other values, such as "sys", give no flavour, and parsing then fails.
std::optional<int> security_flavour_for(std::string_view value) {
  if (starts_with(value, "krb5i")) return RPCSEC_GSS_KRB5I;
  if (starts_with(value, "krb5p")) return RPCSEC_GSS_KRB5P;
  if (starts_with(value, "krb5")) return RPCSEC_GSS_KRB5;
  return std::nullopt;
}

bool parse_nfs4_options(std::string_view options, nfs4_mount_data& record,
                        Nfs4MountSettings& settings, char (&client_address)[16],
                        std::optional<int>& flavour, bool lenient) {
  bool ok = true;
  for_each_item(options, ',', [&](std::string_view item) {
    // The walk over the items is not broken off after a failure, so later items are skipped here
    // and cannot turn ok back to true.
    if (!ok) return;
    // The split is at the first '=', so any further ones stay in the value.
    std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      ok = parse_nfs4_keyword(std::string(item.substr(0, equals)),
                              std::string(item.substr(equals + 1)), record, client_address,
                              flavour);
    } else {
      ok = parse_nfs4_flag(item, settings, lenient);
    }
  });
  return ok;
}

NfsResult prepare_nfs4_mount(const std::string& spec, MountFlags flags,
                             std::optional<std::string>& options, const NfsPreparation& how,
                             PreparedNfsMount& prepared) {
  prepared.data = nullptr;
  std::string old_options;
  if (!prepare_nfs_target(spec, flags, options, old_options, prepared)) return NfsResult::failed();
  // This must run before the options are parsed: it fills in the default client address, which a
  // clientaddr= item then overwrites.
  if (!local_client_address(prepared.client_address, sizeof(prepared.client_address)).ok())
    return NfsResult::failed();

  nfs4_mount_data& record = prepared.record4;
  std::memset(&record, 0, sizeof(record));
  set_record_defaults(record);
  record.proto = PROTOCOL_TCP;
  Nfs4MountSettings settings;
  std::optional<int> flavour;
  if (!parse_nfs4_options(old_options, record, settings, prepared.client_address, flavour,
                          how.lenient))
    return NfsResult::failed();
  if (settings.soft) record.flags |= NFS4_MOUNT_SOFT;
  if (settings.intr) record.flags |= NFS4_MOUNT_INTR;
  if (settings.nocto) record.flags |= NFS4_MOUNT_NOCTO;
  if (settings.noac) record.flags |= NFS4_MOUNT_NOAC;

  // The kernel's NFSv4 client finds the port itself.
  prepared.server.sin_port = 0;
  prepared.flavour = flavour.value_or(0);
  if (flavour) {
    // The array holds one flavour and lives in prepared, because the record keeps only a pointer
    // to it.
    record.auth_flavourlen = 1;
    record.auth_flavours = &prepared.flavour;
  }
  record.client_addr = {static_cast<unsigned>(std::strlen(prepared.client_address)),
                        prepared.client_address};
  record.mnt_path = {static_cast<unsigned>(prepared.dir.size()), prepared.dir.c_str()};
  record.hostname = {static_cast<unsigned>(prepared.host.size()), prepared.host.c_str()};
  record.host_addrlen = sizeof(prepared.server);
  record.host_addr = reinterpret_cast<sockaddr*>(&prepared.server);
  record.version = 1;
  // Set last, once every step that can fail has succeeded.
  prepared.data = &record;
  return NfsResult::done();
}

}  // namespace tarnwick
