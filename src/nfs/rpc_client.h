// SPDX-License-Identifier: MIT
// The one way this program becomes a client of a MOUNT server, for the MNT
// call of a mount and the UMNT call of an unmount alike: from a reserved
// port (root's, as a server may demand) with AUTH_UNIX credentials.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include "nfs/mount_client.h"
#include "nfs/server_address.h"
#include "support/handles.h"

namespace tarnwick {

// One MOUNT client with its credentials. Destroying it destroys the client,
// which closes a socket the library opened for it, and then closes
// `socket`, the socket of a client made on a connection of our own.
class MountClient {
 public:
  MountClient(CLIENT* client, UniqueFd socket = UniqueFd())
      : client_(client), socket_(std::move(socket)) {}
  MountClient(MountClient&& other) noexcept
      : client_(std::exchange(other.client_, nullptr)), socket_(std::move(other.socket_)) {}
  MountClient(const MountClient&) = delete;
  MountClient& operator=(const MountClient&) = delete;
  MountClient& operator=(MountClient&&) = delete;
  ~MountClient();

  // Null when no client could be made.
  CLIENT* get() const { return client_; }

 private:
  CLIENT* client_;
  UniqueFd socket_;
};

// A client of `service` (program, version, protocol and port) at `address`,
// with AUTH_UNIX credentials of this process's IDs. The library binds its
// socket to a reserved port (root only). Over UDP it retransmits every
// times.udp_retransmit seconds, and a UDP client that cannot be made is
// tried once over TCP (a server that lists UDP may still only answer over
// TCP); `address` then holds the service's port. A null client when none
// could be made: the library's rpc_createerr says why (clnt_pcreateerror).
MountClient open_mount_client(sockaddr_in& address, const pmap& service, const NfsTimes& times);

// The same over TCP on a connection this process makes itself, from a
// reserved port, given up (errno ETIMEDOUT) when not made within
// `within_ms` milliseconds: the library's own connect waits as long as the
// system does. A null client, errno set, when none could be made.
MountClient open_mount_client_within(const sockaddr_in& address, const pmap& service,
                                     int within_ms);

// A client of `program` `version` over `protocol` (IPPROTO_UDP or
// IPPROTO_TCP) at `address` of either family (its port set), on a socket
// of this process's bound to a reserved port, with AUTH_UNIX credentials;
// a TCP connection is given up (ETIMEDOUT) when not made within
// `within_ms`, and UDP retransmits every second. A null client, errno
// set, when none could be made.
MountClient open_rpc_client(const ServerAddress& address, u_long program, u_long version,
                            u_long protocol, int within_ms);

}  // namespace tarnwick
