// SPDX-License-Identifier: MIT
#include "nfs/text_options.h"

#include <cerrno>

#include "support/text.h"

namespace tarnwick {

namespace {

// Sorts option text into the settings this code interprets and the items it passes on, chooses the
// NFS versions to offer, and writes the texts for the kernel and the record.
// split_nfs_text_options comes first, and its result feeds the version list and both writers.
// Passed-on items keep their order, while version, transport and server address are taken out and
// written back with the values settled for one attempt. When a setting is repeated, the last one
// wins.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "3" or "4.1": the major number, else 0.
int major_of(std::string_view text) {
  std::string_view major = text.substr(0, text.find('.'));
  // At most two digits, which also keeps std::stoi within range.
  if (!all_digits(major) || major.size() > 2) return 0;
  // A dot must be followed by digits alone, so "4." and "4.1.2" both give 0.
  if (major.size() < text.size() && !all_digits(text.substr(major.size() + 1))) return 0;
  return std::stoi(std::string(major));
}

NfsVersion version_of(std::string text) {
  // Read before the move below, which may leave `text` empty.
  int major = major_of(text);
  return NfsVersion{std::move(text), major};
}

// "v3", "v4.1": the flag word form of vers=.
std::optional<std::string> version_flag(std::string_view item) {
  // The major number must be valid and not 0, so a word that merely starts with 'v' stays an
  // ordinary item.
  if (item.size() < 2 || item.front() != 'v' || major_of(item.substr(1)) == 0) return std::nullopt;
  return std::string(item.substr(1));
}

}  // namespace

bool kernel_takes_text_options(int release_code) {
  return release_code == 0 || release_code >= FIRST_TEXT_OPTIONS_RELEASE;
}

NfsTextOptions split_nfs_text_options(std::string_view options) {
  NfsTextOptions split;
  for_each_item(options, ',', [&](std::string_view item) {
    std::size_t equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    // Absent for a bare word but present and empty for "vers=", so the two take different
    // branches.
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = std::string(item.substr(equals + 1));
    if (!value) {
      if (item == "bg" || item == "nofg") {
        split.background = true;
      } else if (item == "fg" || item == "nobg") {
        split.background = false;
      } else if (item == "tcp" || item == "udp" || item == "rdma") {
        split.protocol = std::string(item);
      } else if (std::optional<std::string> version = version_flag(item)) {
        split.version = version;
      } else {
        split.items.emplace_back(item);
      }
      return;
    }
    if (key == "retry") {
      // Not added to the items, so the kernel never sees retry= from here.
      split.retry = value;
    } else if (key == "vers" || key == "nfsvers") {
      split.version = value;
    } else if (key == "minorversion") {
      split.minor_version = value;
    } else if (key == "proto") {
      split.protocol = value;
    } else if (key == "addr") {
      // What an earlier mount recorded; the host is resolved again.
    } else {
      // These three only take note; the item itself still goes on to the kernel below.
      if (key == "clientaddr") split.client_address_given = true;
      if (key == "mountaddr") split.mount_address_given = true;
      if (key == "mounthost") split.mount_host = value;
      split.items.emplace_back(item);
    }
  });
  return split;
}

std::vector<NfsVersion> version_candidates(std::string_view type, const NfsTextOptions& options) {
  // Newest first, as the order of the list is the order of the offers.
  const std::vector<NfsVersion> all_of_4 = {version_of("4.2"), version_of("4.1"),
                                            version_of("4.0")};
  std::optional<NfsVersion> pinned;
  if (options.version) pinned = version_of(*options.version);
  // "vers=4,minorversion=1" pins "4.1", and so does minorversion=1 alone. Beside "3" or "4.2" the
  // minor version is ignored.
  if (options.minor_version && (!pinned || pinned->text == "4"))
    pinned = version_of("4." + *options.minor_version);
  // An exact version is the only candidate, even one whose major number could not be read; its
  // text is passed on as written.
  if (pinned && pinned->text != "4") return {*pinned};
  // A bare "4" leaves the minor version open, so all three are offered, but never version 3.
  if (pinned || type == "nfs4") return all_of_4;
  std::vector<NfsVersion> candidates = all_of_4;
  candidates.push_back(version_of("3"));
  return candidates;
}

bool version_negotiated(const NfsTextOptions& options) {
  // "vers=4" counts as chosen, although several minor versions are then tried.
  return !options.version && !options.minor_version;
}

bool version_not_offered(int error_number) {
  // None of these is in server_not_answering's list, so an error never counts as both.
  return error_number == EPROTONOSUPPORT || error_number == ENOENT || error_number == EINVAL;
}

std::string nfs_kernel_options(const NfsTextOptions& options, const ResolvedNfsTarget& target) {
  std::string text;
  auto add = [&](std::string_view item) {
    if (!text.empty()) text += ',';
    text += item;
  };
  if (target.sloppy) add("sloppy");
  for (const std::string& item : options.items) add(item);
  add(concat({"vers=", target.version.text}));
  std::string protocol = options.protocol.value_or("tcp");
  // An IPv6 server turns "tcp" into "tcp6"; a name that already ends in '6' matches none of the
  // three and stays.
  if (target.ipv6 && (protocol == "tcp" || protocol == "udp" || protocol == "rdma")) protocol += '6';
  add(concat({"proto=", protocol}));
  add(concat({"addr=", target.address}));
  if (target.client_address) add(concat({"clientaddr=", *target.client_address}));
  if (target.mount_address) add(concat({"mountaddr=", *target.mount_address}));
  return text;
}

std::string nfs_recorded_options(const std::optional<std::string>& written,
                                 const NfsTextOptions& options, const ResolvedNfsTarget& target) {
  // Starts from the text as written, so items withheld from the kernel, such as bg and retry=,
  // stay in the record.
  std::string text = written.value_or("");
  auto add = [&](std::string_view item) {
    if (!text.empty()) text += ',';
    text += item;
  };
  // Recorded only when the user named no version: "rw,bg" mounted as 4.2 becomes "rw,bg,vers=4.2"
  // and then the address.
  if (version_negotiated(options)) add(concat({"vers=", target.version.text}));
  add(concat({"addr=", target.address}));
  return text;
}

}  // namespace tarnwick
