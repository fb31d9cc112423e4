// SPDX-License-Identifier: MIT
// Splitting a host:dir device string and turning host names into IPv4
// socket addresses, for all NFS versions.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nfs/nfs_result.h"

namespace tarnwick {

// Splits `text` at its first ':' into `host` and `dir` (the directory may
// hold further colons). A host with a ',' is cut there after printing the
// multiple-hostnames warning. done, or failed after printing that the text
// is not in host:dir form.
NfsResult split_host_dir(std::string_view text, std::string& host, std::string& dir);

// Fills family AF_INET and the address of `name` (dotted numbers first,
// then the resolver) into `address`, leaving its port alone. done, or
// failed after printing "can't get address". `bad_length_message` is
// printed when the resolver claims an address longer than 4 bytes (4 are
// used).
NfsResult resolve_host_address(const std::string& name, sockaddr_in& address,
                               const char* bad_length_message);

// The same with the message text of the device-string host.
NfsResult resolve_host_address(const std::string& name, sockaddr_in& address);

// Writes this machine's IPv4 address in dotted form into `buffer` (at most
// size - 1 characters and a NUL). done, or failed after printing why.
NfsResult local_client_address(char* buffer, std::size_t size);

// The dotted form of the address in `address`.
std::string dotted_address(const sockaddr_in& address);

// Replaces `options` (absent: empty) by the options the mount records: the
// same with "addr=" and the dotted `server` appended. A remount's options
// come back from the /etc/mtab record, which already names the server the
// kernel keeps: when they hold an "addr=" item they stay as they are.
// Returns true, or false after printing "excessively long option argument"
// (`options` then unchanged).
bool record_server_address(std::optional<std::string>& options, const sockaddr_in& server,
                           bool remount);

}  // namespace tarnwick
