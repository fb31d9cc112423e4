// SPDX-License-Identifier: MIT
// The MOUNT protocol records of the MNT procedure, as RFC 1094 (MOUNT
// version 1, used unchanged by version 2) and RFC 1813 (MOUNT version 3)
// define them, with their XDR filters. Each filter encodes, decodes or
// frees as the stream says and returns TRUE on success, FALSE on failure.
#pragma once

#include <rpc/rpc.h>

namespace tarnwick {

inline constexpr u_int MNTPATHLEN = 1024;  // longest dirpath
inline constexpr u_int FHSIZE = 32;        // MOUNT v1/v2 handle
inline constexpr u_int FHSIZE3 = 64;       // longest MOUNT v3 handle
inline constexpr u_long MOUNTPROC_MNT = 1;

// The protocol sets no bound on the flavour list; this one lies above what
// any reply datagram can carry and keeps a lying count from making the
// decoder allocate gigabytes before it notices the data is not there.
inline constexpr u_int MAX_AUTH_FLAVORS = 8192;

using dirpath = char*;

struct fhandle {
  char data[FHSIZE];
};

// fhs_status 0: fhs_fhandle holds the handle; otherwise it is not read.
struct fhstatus {
  u_int fhs_status;
  fhandle fhs_fhandle;
};

// Decoding allocates fhandle3_val (at most FHSIZE3 bytes); xdr_free frees it.
struct fhandle3 {
  u_int fhandle3_len;
  char* fhandle3_val;
};

enum mountstat3 : int {
  MNT3_OK = 0,
  MNT3ERR_PERM = 1,
  MNT3ERR_NOENT = 2,
  MNT3ERR_IO = 5,
  MNT3ERR_ACCES = 13,
  MNT3ERR_NOTDIR = 20,
  MNT3ERR_INVAL = 22,
  MNT3ERR_NAMETOOLONG = 63,
  MNT3ERR_NOTSUPP = 10004,
  MNT3ERR_SERVERFAULT = 10006,
};

struct mountres3_ok {
  fhandle3 fhandle;
  struct {
    u_int auth_flavors_len;
    int* auth_flavors_val;
  } auth_flavors;
};

// fhs_status MNT3_OK: mountinfo holds the handle and flavours; otherwise
// nothing was decoded into it.
struct mountres3 {
  mountstat3 fhs_status;
  mountres3_ok mountinfo;
};

// The reply area of one MNT call: large enough for either reply, cleared
// before the call so that the decoder starts from null pointers.
union MountReply {
  fhstatus v1;
  mountres3 v3;
};

bool_t xdr_dirpath(XDR* xdrs, dirpath* objp);
bool_t xdr_fhandle(XDR* xdrs, fhandle* objp);
bool_t xdr_fhstatus(XDR* xdrs, fhstatus* objp);
bool_t xdr_fhandle3(XDR* xdrs, fhandle3* objp);
bool_t xdr_mountstat3(XDR* xdrs, mountstat3* objp);
bool_t xdr_mountres3_ok(XDR* xdrs, mountres3_ok* objp);
bool_t xdr_mountres3(XDR* xdrs, mountres3* objp);

}  // namespace tarnwick
