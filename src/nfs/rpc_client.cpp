// SPDX-License-Identifier: MIT
#include "nfs/rpc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "nfs/rpc_library.h"

namespace tarnwick {

namespace {

// Makes RPC clients and hands each back as a MountClient that owns it, or that holds null on
// failure. open_mount_client leaves the socket to the library, while the other two open it here,
// so that a TCP connect gets a time limit, and keep it beside the client. The calls go through the
// rpc() table, so the library must have been loaded first. Credentials are attached last, once the
// client exists.
inline constexpr u_long PROTOCOL_TCP = IPPROTO_TCP;

CLIENT* create_mount_client(sockaddr_in& address, const pmap& service, const NfsTimes& times) {
  int socket_fd = RPC_ANYSOCK;
  if (service.pm_prot == PROTOCOL_TCP) {
    return rpc().clnttcp_create(&address, service.pm_prog, service.pm_vers, &socket_fd, 0, 0);
  }
  timeval retransmit{times.udp_retransmit, 0};
  CLIENT* client =
      rpc().clntudp_create(&address, service.pm_prog, service.pm_vers, retransmit, &socket_fd);
  if (client != nullptr) return client;
  // A server that lists UDP may still only answer over TCP.
  address.sin_port = htons(static_cast<std::uint16_t>(service.pm_port));
  // Set again so that the library opens a fresh stream socket instead of using whatever the UDP
  // attempt may have stored here.
  socket_fd = RPC_ANYSOCK;
  return rpc().clnttcp_create(&address, service.pm_prog, service.pm_vers, &socket_fd, 0, 0);
}

void use_process_credentials(CLIENT* client) {
  if (client != nullptr) client->cl_auth = rpc().authunix_create_default();
}

// A TCP connection to `address` (`length` bytes, either family) from a
// reserved port, made within `within_ms`; invalid, errno set, when it
// could not be.
UniqueFd connect_within(const sockaddr* address, socklen_t length, int within_ms) {
  // Non-blocking, so connect returns at once and the wait happens in poll, which takes a limit.
  UniqueFd fd(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fd;
  // As the library does for a socket of its own: a server may refuse
  // requests from ports above 1023, which any user could have bound.
  rpc().bindresvport_sa(fd.get(), nullptr);
  if (connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    while ((ready = poll(&waiting, 1, within_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
      // poll returns 0 on a timeout without setting errno, so the reason is supplied here; after
      // -1 its own errno stands.
      errno = ready == 0 ? ETIMEDOUT : errno;
      return UniqueFd();
    }
    // A writable socket only means that the attempt has ended. SO_ERROR tells how, and a refusal
    // found there becomes the errno the caller sees.
    int failure = 0;
    socklen_t length = sizeof failure;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return UniqueFd();
    if (failure != 0) {
      errno = failure;
      return UniqueFd();
    }
  }
  // The library's record stream reads and writes in blocking mode.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

}  // namespace

MountClient::~MountClient() {
  // Null after a move or a failed create, when there is nothing to destroy.
  if (client_ == nullptr) return;
  // The credentials go first because they are reached through the client, which clnt_destroy
  // frees. socket_ is closed after this body, as a member.
  if (client_->cl_auth != nullptr) auth_destroy(client_->cl_auth);
  clnt_destroy(client_);
}

MountClient open_mount_client(sockaddr_in& address, const pmap& service, const NfsTimes& times) {
  CLIENT* client = create_mount_client(address, service, times);
  use_process_credentials(client);
  return MountClient(client);
}

MountClient open_mount_client_within(const sockaddr_in& address, const pmap& service,
                                     int within_ms) {
  // A copy, so the caller's address keeps its port, unlike in open_mount_client.
  sockaddr_in target = address;
  target.sin_port = htons(static_cast<std::uint16_t>(service.pm_port));
  UniqueFd connection =
      connect_within(reinterpret_cast<const sockaddr*>(&target), sizeof target, within_ms);
  if (!connection) return MountClient(nullptr);
  // Given a real descriptor, the library uses this connection instead of making one; `connection`
  // still owns it.
  int socket_fd = connection.get();
  CLIENT* client =
      rpc().clnttcp_create(&target, service.pm_prog, service.pm_vers, &socket_fd, 0, 0);
  if (client == nullptr) {
    // The library leaves its reason in rpc_createerr, but callers here look at errno, so a failed
    // create is given a fixed value.
    errno = ECONNREFUSED;
    return MountClient(nullptr);
  }
  use_process_credentials(client);
  return MountClient(client, std::move(connection));
}

MountClient open_rpc_client(const ServerAddress& address, u_long program, u_long version,
                            u_long protocol, int within_ms) {
  UniqueFd socket_fd;
  if (protocol == PROTOCOL_TCP) {
    socket_fd = connect_within(address.get(), address.length, within_ms);
  } else {
    socket_fd.reset(socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (socket_fd) rpc().bindresvport_sa(socket_fd.get(), nullptr);
  }
  if (!socket_fd) return MountClient(nullptr);
  ServerAddress target = address;
  // netbuf wants a writable pointer, hence the copy of the const address. Its fields are the
  // capacity, the length in use and the data.
  netbuf remote{target.length, target.length, &target.storage};
  CLIENT* client = protocol == PROTOCOL_TCP
                       ? rpc().clnt_vc_create(socket_fd.get(), &remote, program, version, 0, 0)
                       : rpc().clnt_dg_create(socket_fd.get(), &remote, program, version, 0, 0);
  if (client == nullptr) {
    errno = ECONNREFUSED;
    return MountClient(nullptr);
  }
  if (protocol != PROTOCOL_TCP) {
    // clnt_dg_create takes no retransmit interval, unlike clntudp_create, so it is set on the
    // finished client.
    timeval retransmit{1, 0};
    clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retransmit));
  }
  use_process_credentials(client);
  return MountClient(client, std::move(socket_fd));
}

}  // namespace tarnwick
