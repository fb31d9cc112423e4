// SPDX-License-Identifier: MIT
#include "nfs/mount_xdr.h"

#include "nfs/rpc_library.h"

namespace tarnwick {

// Translates the MNT call's path and its replies to and from XDR by building on the primitives
// reached through rpc(). The two reply filters, xdr_fhstatus and xdr_mountres3, handle the status
// first and go on to the handle only when it reports success.
bool_t xdr_dirpath(XDR* xdrs, dirpath* objp) { return rpc().xdr_string(xdrs, objp, MNTPATHLEN); }

bool_t xdr_fhandle(XDR* xdrs, fhandle* objp) {
  return rpc().xdr_opaque(xdrs, objp->data, FHSIZE);
}

bool_t xdr_fhstatus(XDR* xdrs, fhstatus* objp) {
  if (!rpc().xdr_u_int(xdrs, &objp->fhs_status)) return FALSE;
  // A refusal carries no handle, so stopping here is a successful decode.
  if (objp->fhs_status != 0) return TRUE;
  return xdr_fhandle(xdrs, &objp->fhs_fhandle);
}

// A length above 64 makes the filter fail. When decoding, a null fhandle3_val makes xdr_bytes
// allocate the buffer.
bool_t xdr_fhandle3(XDR* xdrs, fhandle3* objp) {
  return rpc().xdr_bytes(xdrs, &objp->fhandle3_val, &objp->fhandle3_len, FHSIZE3);
}

bool_t xdr_mountstat3(XDR* xdrs, mountstat3* objp) {
  // xdr_enum moves an enum_t; going through one keeps the width right
  // whatever size the compiler gives mountstat3.
  enum_t value = static_cast<enum_t>(*objp);
  if (!rpc().xdr_enum(xdrs, &value)) return FALSE;
  *objp = static_cast<mountstat3>(value);
  return TRUE;
}

bool_t xdr_mountres3_ok(XDR* xdrs, mountres3_ok* objp) {
  if (!xdr_fhandle3(xdrs, &objp->fhandle)) return FALSE;
  return rpc().xdr_array(xdrs, reinterpret_cast<char**>(&objp->auth_flavors.auth_flavors_val),
                         &objp->auth_flavors.auth_flavors_len, MAX_AUTH_FLAVORS, sizeof(int),
                         reinterpret_cast<xdrproc_t>(rpc().xdr_int));
}

bool_t xdr_mountres3(XDR* xdrs, mountres3* objp) {
  if (!xdr_mountstat3(xdrs, &objp->fhs_status)) return FALSE;
  if (objp->fhs_status != MNT3_OK) return TRUE;
  return xdr_mountres3_ok(xdrs, &objp->mountinfo);
}

}  // namespace tarnwick
