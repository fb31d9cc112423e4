// SPDX-License-Identifier: MIT
// The ONC RPC library (libtirpc), as the MOUNT protocol client calls it.
//
// libtirpc brings seven Kerberos libraries with it; loading them costs every
// run of the command about a millisecond, more than a tmpfs mount itself,
// although only NFS v2/v3 mounts ever talk RPC. So the command is not linked
// against it: the entry points below are looked up with dlopen/dlsym when an
// NFS mount first needs them. A build with TARNWICK_RPC_LINKED (static
// programs, which cannot load anything) fills the same table with the
// directly linked functions instead.
//
// clnt_call, clnt_destroy, clnt_freeres and auth_destroy are macros that go
// through the CLIENT's and AUTH's own operation tables, which the library
// fills; they need no entry here. The rpc_createerr macro is a call of the
// library's __rpc_createerr, which has one: it is reached as
// rpc().__rpc_createerr().
#pragma once

#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <rpc/rpcb_prot.h>

#include <optional>
#include <string>

#include "nfs/nfs_result.h"

namespace tarnwick {

// Every entry point the NFS code takes from the library, once: the table's
// members, the names looked up and the linked fallback all come from here.
#define TARNWICK_RPC_ENTRY_POINTS(ENTRY) \
  ENTRY(clnttcp_create)                  \
  ENTRY(clntudp_create)                  \
  ENTRY(clnt_dg_create)                  \
  ENTRY(clnt_vc_create)                  \
  ENTRY(bindresvport_sa)                 \
  ENTRY(xdr_rpcb)                        \
  ENTRY(xdr_wrapstring)                  \
  ENTRY(clnt_pcreateerror)               \
  ENTRY(clnt_perror)                     \
  ENTRY(clnt_sperrno)                    \
  ENTRY(__rpc_createerr)                 \
  ENTRY(pmap_getport)                    \
  ENTRY(pmap_getmaps)                    \
  ENTRY(bindresvport)                    \
  ENTRY(authunix_create_default)         \
  ENTRY(xdr_free)                        \
  ENTRY(xdr_pmaplist)                    \
  ENTRY(xdr_pmap)                        \
  ENTRY(xdr_void)                        \
  ENTRY(xdr_string)                      \
  ENTRY(xdr_opaque)                      \
  ENTRY(xdr_bytes)                       \
  ENTRY(xdr_array)                       \
  ENTRY(xdr_enum)                        \
  ENTRY(xdr_u_int)                       \
  ENTRY(xdr_int)

// The types are those of the library's own declarations, so a call through
// the table is checked exactly like a direct call.
struct RpcLibrary {
#define TARNWICK_RPC_MEMBER(name) decltype(&::name) name = nullptr;
  TARNWICK_RPC_ENTRY_POINTS(TARNWICK_RPC_MEMBER)
#undef TARNWICK_RPC_MEMBER
};

// The file name the library is loaded by (its soname).
inline constexpr const char* RPC_LIBRARY_NAME = "libtirpc.so.3";

// Makes rpc() usable. Returns done (loaded now or before, or linked in), or
// failed after printing "mount: cannot load libtirpc.so.3: <reason>" when
// the library or one of its entry points is missing; a later call tries again.
NfsResult load_rpc_library();

// The same without a word: absent once rpc() is usable, else the loader's
// reason.
std::optional<std::string> try_load_rpc_library();

// The table of the library's entry points: filled once load_rpc_library()
// has succeeded, which everything that calls through it (the MOUNT client
// and its XDR filters) comes after; empty before.
const RpcLibrary& rpc();

}  // namespace tarnwick
