// SPDX-License-Identifier: MIT
// The NFS options of a kernel that reads them as text (every kernel since
// 2.6.23): which items the command keeps for itself, which versions it
// offers the server in turn, and the option text the kernel gets. The
// kernel checks every item itself; nothing here knows its option list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The first kernel release that parses NFS options as text (2.6.23).
inline constexpr int FIRST_TEXT_OPTIONS_RELEASE = 0x20617;

// True when a kernel of `release_code` takes the text options; an unknown
// release (0) counts as today's kernel.
bool kernel_takes_text_options(int release_code);

// One NFS version as vers= names it: "3", "4.2", or whatever was written
// when that is no number (the kernel then says what it makes of it).
struct NfsVersion {
  std::string text;
  int major = 0;  // 0 when `text` is no version number

  bool operator==(const NfsVersion& other) const { return text == other.text; }
};

// An option string taken apart for the text path.
struct NfsTextOptions {
  // The items the kernel gets as written, in their order: everything but
  // what is listed below.
  std::vector<std::string> items;
  // bg/fg and retry=: the command's own (the last one counts).
  bool background = false;
  std::optional<std::string> retry;
  // vers=, nfsvers= and the flag words v2, v3, v4, v4.N; minorversion=.
  std::optional<std::string> version;
  std::optional<std::string> minor_version;
  // proto=, or the flag words tcp, udp and rdma.
  std::optional<std::string> protocol;
  // addr= is resolved again from the host and dropped here; these stay in
  // `items` but change what the command adds.
  bool client_address_given = false;  // clientaddr=
  bool mount_address_given = false;   // mountaddr=
  std::optional<std::string> mount_host;  // mounthost=, resolved into mountaddr=
};

// Takes `options` apart (empty items skipped).
NfsTextOptions split_nfs_text_options(std::string_view options);

// The versions to offer in turn: the one pinned by vers=/nfsvers= (with
// minorversion= for 4), 4.2, 4.1 and 4.0 for "4" alone or for the type
// "nfs4", and for "nfs" without a version those and then 3.
std::vector<NfsVersion> version_candidates(std::string_view type, const NfsTextOptions& options);

// True when the versions were not pinned, so that the record says which
// one the server took.
bool version_negotiated(const NfsTextOptions& options);

// True for the errors with which the kernel says that a server does not
// offer the version asked for: EPROTONOSUPPORT, and ENOENT or EINVAL as
// servers answer for an NFSv4 pseudo-root they do not have.
bool version_not_offered(int error_number);

// What the command resolved for one kernel call.
struct ResolvedNfsTarget {
  NfsVersion version;
  std::string address;                       // addr=
  std::optional<std::string> client_address; // clientaddr= (NFSv4, unless given)
  std::optional<std::string> mount_address;  // mountaddr= (from mounthost=)
  bool ipv6 = false;                         // `address` is an IPv6 address
  bool sloppy = false;  // -s: the kernel passes over options it does not know
};

// The option text of the kernel call: "sloppy" first for -s (the kernel
// then passes over the options it does not know), the items as written,
// then vers=,
// proto= (TCP unless asked otherwise; the kernel wants "tcp6" and "udp6"
// for an IPv6 address), addr=, clientaddr= and mountaddr=.
std::string nfs_kernel_options(const NfsTextOptions& options, const ResolvedNfsTarget& target);

// The options the mount's record keeps: `written` (absent: none) with
// vers= when the version was negotiated, and addr=.
std::string nfs_recorded_options(const std::optional<std::string>& written,
                                 const NfsTextOptions& options, const ResolvedNfsTarget& target);

}  // namespace tarnwick
