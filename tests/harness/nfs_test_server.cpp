// SPDX-License-Identifier: MIT
// A MOUNT server and portmapper for tests, on libtirpc's server API. It
// shows what no packaged server here can: MOUNT v1/v2 MNT replies with a
// 32-byte handle, any status, and malformed or hostile replies and
// portmapper listings. It runs inside a private network namespace only.
//
//   nfs_test_server [--bind ADDR] [--versions 1,2,3] [--protocols udp,tcp]
//                   [--status N] [--handle-size N] [--reply MODE]
//                   [--nfs-port P] [--nfs-versions 2,3] [--absurd-listing]
//                   [--no-portmapper] [--log FILE]
//
// MODE: normal, long-handle (65-byte v3 handle), truncated (reply cut inside
// the handle), silent (never answers MNT). --nfs-port lists NFS (100003) on
// P for the versions given, without serving it. The log gets one line per
// request ("DUMP", "GETPORT prog vers prot", "MNT vers proto path", the
// MNT preceded by "AUTH_UNIX uid=N" or "AUTH flavour"; "UMNT vers proto
// path reserved|unreserved", after the same line, for an UMNT, the last word
// telling whether it came from a port below 1024). The UMNT of a silent
// server goes unanswered too.
// "ready udp=PORT tcp=PORT" (the MOUNT ports, 0 when not served) goes to
// standard output once every socket is served.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr u_long MOUNT_PROGRAM = 100005;
constexpr u_long NFS_PROGRAM_NUMBER = 100003;

struct Options {
  in_addr bind_address{htonl(INADDR_ANY)};
  std::vector<u_long> versions{1, 2, 3};
  std::vector<u_long> protocols{IPPROTO_UDP, IPPROTO_TCP};
  u_int status = 0;
  u_int handle_size = 32;
  std::string reply = "normal";
  u_long nfs_port = 0;
  std::vector<u_long> nfs_versions{2, 3};
  bool absurd_listing = false;
  bool portmapper = true;
  std::string log_path;
};

Options options;
std::vector<pmap> listing;
FILE* log_file = nullptr;

void log_line(const std::string& line) {
  if (log_file == nullptr) return;
  std::fprintf(log_file, "%s\n", line.c_str());
  std::fflush(log_file);
}

std::vector<u_long> number_list(const char* text) {
  std::vector<u_long> numbers;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (item == "udp") numbers.push_back(IPPROTO_UDP);
    else if (item == "tcp") numbers.push_back(IPPROTO_TCP);
    else numbers.push_back(std::strtoul(item.c_str(), nullptr, 10));
  }
  return numbers;
}

const char* protocol_name(u_long protocol) { return protocol == IPPROTO_TCP ? "tcp" : "udp"; }

// Encoders of the replies a well-behaved server would never send.
bool_t encode_long_handle(XDR* xdrs, void*) {
  u_int status = 0;
  char bytes[65];
  std::memset(bytes, 0xab, sizeof(bytes));
  char* pointer = bytes;
  u_int length = sizeof(bytes);
  u_int flavours = 1;
  int flavour = AUTH_UNIX;
  return xdr_u_int(xdrs, &status) && xdr_bytes(xdrs, &pointer, &length, sizeof(bytes)) &&
         xdr_u_int(xdrs, &flavours) && xdr_int(xdrs, &flavour);
}

bool_t encode_truncated_v3(XDR* xdrs, void*) {
  u_int status = 0;
  u_int length = 64;
  char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  return xdr_u_int(xdrs, &status) && xdr_u_int(xdrs, &length) &&
         xdr_opaque(xdrs, bytes, sizeof(bytes));
}

bool_t encode_truncated_v1(XDR* xdrs, void*) {
  u_int status = 0;
  char bytes[16] = {};
  return xdr_u_int(xdrs, &status) && xdr_opaque(xdrs, bytes, sizeof(bytes));
}

bool_t encode_fhstatus(XDR* xdrs, void*) {
  u_int status = options.status;
  if (!xdr_u_int(xdrs, &status)) return FALSE;
  if (status != 0) return TRUE;
  char handle[32];
  for (int i = 0; i < 32; ++i) handle[i] = static_cast<char>(0x40 + i);
  return xdr_opaque(xdrs, handle, sizeof(handle));
}

bool_t encode_mountres3(XDR* xdrs, void*) {
  u_int status = options.status;
  if (!xdr_u_int(xdrs, &status)) return FALSE;
  if (status != 0) return TRUE;
  std::vector<char> handle(options.handle_size);
  for (u_int i = 0; i < options.handle_size; ++i) handle[i] = static_cast<char>(0x80 + i);
  char* pointer = handle.data();
  u_int length = options.handle_size;
  u_int flavours = 1;
  int flavour = AUTH_UNIX;
  return xdr_bytes(xdrs, &pointer, &length, 1024) && xdr_u_int(xdrs, &flavours) &&
         xdr_int(xdrs, &flavour);
}

void mount_dispatch(svc_req* request, SVCXPRT* transport) {
  if (request->rq_proc == 0) {
    svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
    return;
  }
  if (request->rq_proc != 1 && request->rq_proc != 3) {
    svcerr_noproc(transport);
    return;
  }
  char* path = nullptr;
  if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_wrapstring),
                   reinterpret_cast<char*>(&path))) {
    svcerr_decode(transport);
    return;
  }
  u_long version = request->rq_vers;
  if (request->rq_cred.oa_flavor == AUTH_UNIX) {
    const auto* credentials = reinterpret_cast<const authunix_parms*>(request->rq_clntcred);
    log_line("AUTH_UNIX uid=" + std::to_string(credentials->aup_uid));
  } else {
    log_line("AUTH " + std::to_string(request->rq_cred.oa_flavor));
  }
  int type = 0;
  socklen_t type_length = sizeof(type);
  getsockopt(transport->xp_fd, SOL_SOCKET, SO_TYPE, &type, &type_length);
  std::string transport_name = protocol_name(type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
  if (request->rq_proc == 3) {
    const netbuf* caller = svc_getrpccaller(transport);
    bool reserved = false;
    if (caller != nullptr && caller->buf != nullptr && caller->len >= sizeof(sockaddr_in)) {
      const auto* from = static_cast<const sockaddr_in*>(caller->buf);
      reserved = ntohs(from->sin_port) < 1024;
    }
    log_line("UMNT " + std::to_string(version) + " " + transport_name + " " + path +
             (reserved ? " reserved" : " unreserved"));
    svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_wrapstring),
                 reinterpret_cast<char*>(&path));
    if (options.reply == "silent") return;
    svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)),
                  nullptr);
    return;
  }
  log_line("MNT " + std::to_string(version) + " " + transport_name + " " + path);
  svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_wrapstring),
               reinterpret_cast<char*>(&path));
  xdrproc_t encoder;
  if (options.reply == "silent") return;
  if (options.reply == "long-handle") {
    encoder = reinterpret_cast<xdrproc_t>(encode_long_handle);
  } else if (options.reply == "truncated") {
    encoder = reinterpret_cast<xdrproc_t>(version == 3 ? encode_truncated_v3 : encode_truncated_v1);
  } else {
    encoder = reinterpret_cast<xdrproc_t>(version == 3 ? encode_mountres3 : encode_fhstatus);
  }
  svc_sendreply(transport, encoder, nullptr);
}

// A pmaplist encoder over our own vector, so that absurd entries go out as
// they are.
bool_t encode_listing(XDR* xdrs, void*) {
  for (pmap& entry : listing) {
    bool_t more = TRUE;
    if (!xdr_bool(xdrs, &more) || !xdr_pmap(xdrs, &entry)) return FALSE;
  }
  bool_t more = FALSE;
  return xdr_bool(xdrs, &more);
}

void portmapper_dispatch(svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case PMAPPROC_NULL:
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
      return;
    case PMAPPROC_GETPORT: {
      pmap asked{};
      if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_pmap),
                       reinterpret_cast<char*>(&asked))) {
        svcerr_decode(transport);
        return;
      }
      log_line("GETPORT " + std::to_string(asked.pm_prog) + " " + std::to_string(asked.pm_vers) +
               " " + std::to_string(asked.pm_prot));
      u_int port = 0;
      for (const pmap& entry : listing) {
        if (entry.pm_prog == asked.pm_prog && entry.pm_vers == asked.pm_vers &&
            entry.pm_prot == asked.pm_prot && entry.pm_port <= 0xffff) {
          port = static_cast<u_int>(entry.pm_port);
        }
      }
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_u_int),
                    reinterpret_cast<char*>(&port));
      return;
    }
    case PMAPPROC_DUMP:
      log_line("DUMP");
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(encode_listing), nullptr);
      return;
    default:
      svcerr_noproc(transport);
  }
}

// A socket bound to `port` (0: any) on the bind address; its port in `bound`.
int bound_socket(u_long protocol, u_short port, u_short& bound) {
  int fd = socket(AF_INET, protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = options.bind_address;
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("bind");
    return -1;
  }
  if (protocol == IPPROTO_TCP && listen(fd, 16) != 0) return -1;
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound = ntohs(address.sin_port);
  return fd;
}

SVCXPRT* serve(u_long protocol, u_short port, u_short& bound) {
  int fd = bound_socket(protocol, port, bound);
  if (fd < 0) return nullptr;
  SVCXPRT* transport = protocol == IPPROTO_TCP ? svctcp_create(fd, 0, 0) : svcudp_create(fd);
  return transport;
}

bool parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (word == "--bind") {
      if (inet_aton(value(), &options.bind_address) == 0) return false;
    } else if (word == "--versions") {
      options.versions = number_list(value());
    } else if (word == "--protocols") {
      options.protocols = number_list(value());
    } else if (word == "--status") {
      options.status = static_cast<u_int>(std::strtoul(value(), nullptr, 10));
    } else if (word == "--handle-size") {
      options.handle_size = static_cast<u_int>(std::strtoul(value(), nullptr, 10));
    } else if (word == "--reply") {
      options.reply = value();
    } else if (word == "--nfs-port") {
      options.nfs_port = std::strtoul(value(), nullptr, 10);
    } else if (word == "--nfs-versions") {
      options.nfs_versions = number_list(value());
    } else if (word == "--absurd-listing") {
      options.absurd_listing = true;
    } else if (word == "--no-portmapper") {
      options.portmapper = false;
    } else if (word == "--log") {
      options.log_path = value();
    } else {
      std::fprintf(stderr, "nfs_test_server: unknown argument %s\n", word.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_arguments(argc, argv)) return 2;
  if (!options.log_path.empty()) log_file = std::fopen(options.log_path.c_str(), "a");

  std::map<u_long, u_short> mount_ports;
  for (u_long protocol : options.protocols) {
    u_short port = 0;
    SVCXPRT* transport = serve(protocol, 0, port);
    if (transport == nullptr) return 1;
    mount_ports[protocol] = port;
    for (u_long version : options.versions) {
      if (!svc_register(transport, MOUNT_PROGRAM, version, mount_dispatch, 0)) return 1;
      listing.push_back({MOUNT_PROGRAM, version, protocol, port});
    }
  }
  if (options.nfs_port != 0) {
    for (u_long protocol : options.protocols) {
      for (u_long version : options.nfs_versions) {
        listing.push_back({NFS_PROGRAM_NUMBER, version, protocol, options.nfs_port});
      }
    }
  }
  // After the real entries, where a chooser taking the last fit would meet
  // them.
  if (options.absurd_listing) {
    // Entries a confused or hostile portmapper might list for MOUNT: no such
    // transport, a port beyond 16 bits, versions out of any range.
    listing.push_back({MOUNT_PROGRAM, 3, 99, 635});
    listing.push_back({MOUNT_PROGRAM, 3, IPPROTO_UDP, 0x10000 + 635});
    listing.push_back({MOUNT_PROGRAM, 0xffffffffUL, IPPROTO_UDP, 635});
    listing.push_back({MOUNT_PROGRAM, 0, IPPROTO_TCP, 0xffffffffUL});
  }
  if (options.portmapper) {
    for (u_long protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
      u_short port = 0;
      SVCXPRT* transport = serve(protocol, PMAPPORT, port);
      if (transport == nullptr) return 1;
      if (!svc_register(transport, PMAPPROG, PMAPVERS, portmapper_dispatch, 0)) return 1;
    }
  }
  std::printf("ready udp=%u tcp=%u\n", mount_ports[IPPROTO_UDP], mount_ports[IPPROTO_TCP]);
  std::fflush(stdout);
  svc_run();
  return 1;
}
