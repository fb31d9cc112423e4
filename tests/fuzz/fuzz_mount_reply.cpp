// SPDX-License-Identifier: MIT
// The decoders of what an NFS server sends back: the MNT replies of MOUNT
// v1/v2 (fhstatus) and v3 (mountres3), and the portmapper's list that picks
// the MOUNT service. Decoding must fail or succeed cleanly, and a decoded v3
// handle must fit the kernel record's 64 bytes.
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nfs/mount_client.h"
#include "nfs/mount_xdr.h"
#include "nfs/rpc_library.h"

namespace {

// The filter is called with its own type: a call through xdrproc_t's
// variadic type is undefined (libtirpc itself is not instrumented).
template <typename Record>
bool decode(const std::uint8_t* data, std::size_t size, Record& record,
            bool_t (*filter)(XDR*, Record*)) {
  std::vector<char> copy(data, data + size);
  XDR xdrs;
  xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  bool ok = filter(&xdrs, &record) != 0;
  xdr_destroy(&xdrs);
  return ok;
}

}  // namespace

// The filters call through the RPC library's table, which the command fills
// before its first MOUNT call.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!tarnwick::load_rpc_library().ok()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;

  MountReply reply{};
  if (decode(data, size, reply.v3, xdr_mountres3) &&
      reply.v3.fhs_status == MNT3_OK) {
    const fhandle3& handle = reply.v3.mountinfo.fhandle;
    if (handle.fhandle3_len > FHSIZE3) std::abort();
    // Read every byte, so that the sanitizer sees any overrun of the buffer.
    char sum = 0;
    for (u_int i = 0; i < handle.fhandle3_len; ++i) sum = static_cast<char>(sum ^ handle.fhandle3_val[i]);
    volatile char sink = sum;
    (void)sink;
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountres3), &reply.v3);

  MountReply old{};
  decode(data, size, old.v1, xdr_fhstatus);

  pmaplist* list = nullptr;
  if (decode(data, size, list, xdr_pmaplist)) {
    for (int record_version : {1, 3, 4}) {
      pmap chosen = choose_mount_service(list, 0, 0, IPPROTO_UDP, 0, record_version);
      if (chosen.pm_vers > 3 || chosen.pm_port > 0xffff) std::abort();
    }
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_pmaplist), &list);
  return 0;
}
