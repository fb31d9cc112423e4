// SPDX-License-Identifier: MIT
// The option string of an NFS version 2/3 mount: the keywords, the flag
// words, and the checks made once the whole string has been read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nfs/kernel_records.h"

namespace tarnwick {

inline constexpr int MOUNT_PROGRAM_NUMBER = 100005;
inline constexpr int NFS_PROGRAM_NUMBER = 100003;
inline constexpr int DEFAULT_RETRY_MINUTES = 10000;

// The values of one preparation that do not go into the record as they are.
// They live only for the duration of one prepare_nfs_mount call.
struct NfsMountSettings {
  int bg = 0;
  int soft = 0;
  int intr = 0;
  int posix = 0;
  int nocto = 0;
  int noac = 0;
  int nolock = 0;
  int broken_suid = 0;
  int tcp = 0;  // transport of NFS and of the portmapper probe; 0 is UDP
  int retry = DEFAULT_RETRY_MINUTES;  // minutes of background attempts
  int port = 0;                       // NFS port; 0 asks the portmapper
  int mountport = 0;                  // MOUNT port; 0 asks the portmapper
  std::optional<std::string> mounthost;  // MOUNT server when not the NFS server
  int mountprog = MOUNT_PROGRAM_NUMBER;
  int mountvers = 0;  // 0 lets the negotiation choose
  int nfsprog = NFS_PROGRAM_NUMBER;
  int nfsvers = 0;
};

// Clears `record` and puts in the option defaults (retrans 3, attribute
// cache 3/60/30/60 seconds, namlen 255).
void reset_nfs_record(nfs_mount_data& record);

// A flag word ("word" or "noword") that no NFS parser knows: printed and
// refused (false), or passed over (true) when `lenient` (-s).
bool accept_unknown_flag_word(std::string_view word, bool value, bool lenient);

// Reads the comma-separated `options` into `record` and `settings` for a
// record of `record_version`; later items win. Returns true, or false after
// printing the unknown keyword or flag word (with `lenient` unknown flag
// words are skipped silently). Warnings are printed and parsing goes on.
bool parse_nfs_options(std::string_view options, int record_version, nfs_mount_data& record,
                       NfsMountSettings& settings, bool lenient);

// The NFS_MOUNT_* bits that `settings` asks for and a record of
// `record_version` can carry.
int nfs_flags_from_settings(const NfsMountSettings& settings, int record_version);

// Computes record.flags, checks the asked versions against what a record of
// `record_version` allows, and settles mountvers and timeo. Returns true, or
// false after printing "NFSv%d not supported!".
bool finish_nfs_options(NfsMountSettings& settings, int record_version, nfs_mount_data& record);

}  // namespace tarnwick
