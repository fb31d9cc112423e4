// SPDX-License-Identifier: MIT
// Both NFS option parsers (versions 2/3 into nfs_mount_data, version 4 into
// nfs4_mount_data) over option strings from fstab or the command line.
//
// The first byte picks the record version (0 to 5, beyond the real 1, 3 and
// 4 on purpose); the rest is the option string, read by both parsers.
// Checked besides the sanitizers: leniency (-s) only ever turns a refusal
// into an acceptance and changes nothing else read; the flag word carries
// only bits the record version allows; a finished parse keeps the versions
// inside what the record allows; the client address stays a terminated text
// inside its 16 bytes; a sec= flavour is one of the three Kerberos ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "nfs/nfs4_mount.h"
#include "nfs/nfs_options.h"

namespace {

using namespace tarnwick;
using fuzz::check;

// The flag bits a record of each version may carry.
int allowed_flags(int record_version) {
  int allowed = NFS_MOUNT_SOFT | NFS_MOUNT_INTR | NFS_MOUNT_POSIX | NFS_MOUNT_NOCTO | NFS_MOUNT_NOAC;
  if (record_version >= 2) allowed |= NFS_MOUNT_TCP;
  if (record_version >= 3) allowed |= NFS_MOUNT_NONLM;
  if (record_version >= 4) allowed |= NFS_MOUNT_BROKEN_SUID;
  return allowed;
}

struct Version3Parse {
  bool ok = false;
  nfs_mount_data record{};
  NfsMountSettings settings;
};

Version3Parse parse_version3(const std::string& options, int record_version, bool lenient) {
  Version3Parse parse;
  reset_nfs_record(parse.record);
  parse.ok = parse_nfs_options(options, record_version, parse.record, parse.settings, lenient);
  return parse;
}

bool same_record(const nfs_mount_data& a, const nfs_mount_data& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_version3(const std::string& options, int record_version) {
  Version3Parse strict = parse_version3(options, record_version, false);
  Version3Parse relaxed = parse_version3(options, record_version, true);
  if (strict.ok) {
    check(relaxed.ok);
    check(same_record(strict.record, relaxed.record));
    check(nfs_flags_from_settings(strict.settings, record_version) ==
          nfs_flags_from_settings(relaxed.settings, record_version));
    check(strict.settings.mounthost == relaxed.settings.mounthost);
  }
  if (!relaxed.ok) return;
  if (relaxed.settings.mounthost)
    check(relaxed.settings.mounthost->find_first_of(" \t\n\r,") == std::string::npos);
  int flags = nfs_flags_from_settings(relaxed.settings, record_version);
  check((flags & ~allowed_flags(record_version)) == 0);

  NfsMountSettings settings = relaxed.settings;
  nfs_mount_data record = relaxed.record;
  if (!finish_nfs_options(settings, record_version, record)) return;
  int highest = record_version >= 4 ? 3 : 2;
  check(record.flags == flags);
  check(record.timeo != 0);
  check(settings.nfsvers <= highest && settings.mountvers <= highest);
  if (settings.nfsvers != 0) check(settings.mountvers <= settings.nfsvers);
}

struct Version4Parse {
  bool ok = false;
  nfs4_mount_data record{};
  Nfs4MountSettings settings;
  char client_address[16] = {};
  std::optional<int> flavour;
};

Version4Parse parse_version4(const std::string& options, bool lenient) {
  Version4Parse parse;
  std::memset(&parse.record, 0, sizeof parse.record);
  // Whatever was in the address before must not show through a shorter one.
  std::memset(parse.client_address, 'x', sizeof parse.client_address);
  parse.client_address[sizeof parse.client_address - 1] = '\0';
  parse.ok = parse_nfs4_options(options, parse.record, parse.settings, parse.client_address,
                                parse.flavour, lenient);
  return parse;
}

void check_version4(const std::string& options) {
  Version4Parse strict = parse_version4(options, false);
  Version4Parse relaxed = parse_version4(options, true);
  if (strict.ok) {
    check(relaxed.ok);
    check(std::memcmp(&strict.record, &relaxed.record, sizeof strict.record) == 0);
    check(std::memcmp(strict.client_address, relaxed.client_address,
                      sizeof strict.client_address) == 0);
    check(strict.flavour == relaxed.flavour);
    check(strict.settings.soft == relaxed.settings.soft &&
          strict.settings.intr == relaxed.settings.intr &&
          strict.settings.nocto == relaxed.settings.nocto &&
          strict.settings.noac == relaxed.settings.noac);
  }
  for (const Version4Parse* parse : {&strict, &relaxed}) {
    check(strnlen(parse->client_address, sizeof parse->client_address) <
          sizeof parse->client_address);
    if (parse->flavour)
      check(*parse->flavour == RPCSEC_GSS_KRB5 || *parse->flavour == RPCSEC_GSS_KRB5I ||
            *parse->flavour == RPCSEC_GSS_KRB5P);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  int record_version = input.byte() % 6;
  std::string options = input.rest();
  check_version3(options, record_version);
  check_version4(options);
  return 0;
}
