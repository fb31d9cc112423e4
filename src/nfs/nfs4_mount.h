// SPDX-License-Identifier: MIT
// The option string of an NFSv4 mount and the security flavours it names.
// prepare_nfs4_mount itself is declared in nfs_mount.h.
#pragma once

#include <optional>
#include <string_view>

#include "nfs/kernel_records.h"

namespace tarnwick {

// RPCSEC_GSS pseudo-flavours (RFC 2623).
inline constexpr int RPCSEC_GSS_KRB5 = 390003;
inline constexpr int RPCSEC_GSS_KRB5I = 390004;
inline constexpr int RPCSEC_GSS_KRB5P = 390005;

// The per-call flags of an NFSv4 mount.
struct Nfs4MountSettings {
  int soft = 0;
  int intr = 0;
  int nocto = 0;
  int noac = 0;
};

// The flavour a sec= value names (krb5i, krb5p, then krb5, each as a
// prefix), or absent when it names none.
std::optional<int> security_flavour_for(std::string_view value);

// Reads `options` into `record` (its option fields), `settings`, the
// client address text (`client_address`, 16 bytes) and `flavour`. Returns
// true, or false after printing the refused keyword, word or sec= value
// (with `lenient` unknown flag words are passed over).
bool parse_nfs4_options(std::string_view options, nfs4_mount_data& record,
                        Nfs4MountSettings& settings, char (&client_address)[16],
                        std::optional<int>& flavour, bool lenient);

}  // namespace tarnwick
