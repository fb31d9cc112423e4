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
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/settings.h"
#include "support/text.h"

namespace tarnwick {

namespace {

inline constexpr std::size_t HOST_DIR_LIMIT = 1024;
inline constexpr int PROTOCOL_TCP = 6;
inline constexpr int PROTOCOL_UDP = 17;

// The record and everything it points to stay here, untouched, from the
// return of prepare_nfs4_mount until the next call.
nfs4_mount_data nfs4_record;
std::string nfs4_host;
std::string nfs4_dir;
sockaddr_in nfs4_server_address;
char client_address_text[16];
int security_flavour;

bool parse_nfs4_keyword(const std::string& keyword, const std::string& value,
                        nfs4_mount_data& record, char (&client_address)[16],
                        std::optional<int>& flavour) {
  int number = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
  if (set_common_record_field(record, keyword, number)) return true;
  if (keyword == "retry" || keyword == "port" || keyword == "addr") {
    // The kernel's NFSv4 client finds the port itself and there is no
    // background retry; addr= is what an earlier preparation appended.
  } else if (keyword == "proto") {
    if (starts_with(value, "tcp")) {
      record.proto = PROTOCOL_TCP;
    } else if (starts_with(value, "udp")) {
      record.proto = PROTOCOL_UDP;
    } else {
      std::fputs(_("Warning: Unrecognized proto= option.\n"), stdout);
    }
  } else if (keyword == "clientaddr") {
    constexpr std::size_t longest = sizeof(client_address) - 1;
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

bool parse_nfs4_flag(std::string_view item, Nfs4MountSettings& settings) {
  int value = 1;
  std::string_view word = item;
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
    return accept_unknown_flag_word(word, value);
  }
  return true;
}

}  // namespace

std::optional<int> security_flavour_for(std::string_view value) {
  if (starts_with(value, "krb5i")) return RPCSEC_GSS_KRB5I;
  if (starts_with(value, "krb5p")) return RPCSEC_GSS_KRB5P;
  if (starts_with(value, "krb5")) return RPCSEC_GSS_KRB5;
  return std::nullopt;
}

bool parse_nfs4_options(std::string_view options, nfs4_mount_data& record,
                        Nfs4MountSettings& settings, char (&client_address)[16],
                        std::optional<int>& flavour) {
  bool ok = true;
  for_each_item(options, ',', [&](std::string_view item) {
    if (!ok) return;
    std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      ok = parse_nfs4_keyword(std::string(item.substr(0, equals)),
                              std::string(item.substr(equals + 1)), record, client_address,
                              flavour);
    } else {
      ok = parse_nfs4_flag(item, settings);
    }
  });
  return ok;
}

int prepare_nfs4_mount(const std::string& spec, const std::string&, MountFlags& flags,
                       std::optional<std::string>& options, const void*& data, int) {
  if (spec.size() >= HOST_DIR_LIMIT) {
    std::fputs(_("mount: excessively long host:dir argument\n"), stderr);
    return EXIT_FAIL;
  }
  std::string host;
  std::string dir;
  if (split_host_dir(spec, host, dir) != 0) return EXIT_FAIL;
  sockaddr_in server_address{};
  if (resolve_host_address(host, server_address) != 0) return EXIT_FAIL;
  char client_address[16] = {};
  if (local_client_address(client_address, sizeof(client_address)) != 0) return EXIT_FAIL;

  const std::string old_options = options.value_or("");
  if (!record_server_address(options, server_address, flags & MS_REMOUNT)) return EXIT_FAIL;

  nfs4_mount_data record;
  std::memset(&record, 0, sizeof(record));
  record.retrans = 3;
  record.acregmin = 3;
  record.acregmax = 60;
  record.acdirmin = 30;
  record.acdirmax = 60;
  record.proto = PROTOCOL_TCP;
  Nfs4MountSettings settings;
  std::optional<int> flavour;
  if (!parse_nfs4_options(old_options, record, settings, client_address, flavour)) {
    return EXIT_FAIL;
  }
  if (settings.soft) record.flags |= NFS4_MOUNT_SOFT;
  if (settings.intr) record.flags |= NFS4_MOUNT_INTR;
  if (settings.nocto) record.flags |= NFS4_MOUNT_NOCTO;
  if (settings.noac) record.flags |= NFS4_MOUNT_NOAC;

  // Only now, with everything checked, does the module storage change: the
  // record of the previous call stays whole until this one succeeds.
  nfs4_host = std::move(host);
  nfs4_dir = std::move(dir);
  nfs4_server_address = server_address;
  nfs4_server_address.sin_port = 0;
  std::memcpy(client_address_text, client_address, sizeof(client_address_text));
  security_flavour = flavour.value_or(0);
  nfs4_record = record;
  if (flavour) {
    nfs4_record.auth_flavourlen = 1;
    nfs4_record.auth_flavours = &security_flavour;
  }
  nfs4_record.client_addr = {static_cast<unsigned>(std::strlen(client_address_text)),
                             client_address_text};
  nfs4_record.mnt_path = {static_cast<unsigned>(nfs4_dir.size()), nfs4_dir.c_str()};
  nfs4_record.hostname = {static_cast<unsigned>(nfs4_host.size()), nfs4_host.c_str()};
  nfs4_record.host_addrlen = sizeof(nfs4_server_address);
  nfs4_record.host_addr = reinterpret_cast<sockaddr*>(&nfs4_server_address);
  nfs4_record.version = 1;
  data = &nfs4_record;
  return 0;
}

}  // namespace tarnwick
