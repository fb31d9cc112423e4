// SPDX-License-Identifier: MIT
/* Stand-ins for the GSS-API routines that libtirpc's RPCSEC_GSS code refers
 * to. The static command (-DTARNWICK_STATIC=ON, and the test guest's copy)
 * links libtirpc.a, whose GSS objects come along with the client code even
 * though the MOUNT client only ever uses AUTH_UNIX; a static program has no
 * Kerberos library to resolve them. Every routine reports GSS_S_FAILURE with a minor status of 0,
 * the answer of a library that has no mechanism, so a GSS context can never
 * be set up by accident. */

#include <stddef.h>
#include <stdint.h>

/* GSS_S_FAILURE: routine error 13 in the major status. */
#define STAND_IN_FAILURE ((uint32_t)13u << 16)

/* Each takes the minor status pointer first, like every GSS-API routine;
 * the rest of the arguments are never looked at. */
#define GSS_STAND_IN(name)                       \
  uint32_t name(uint32_t* minor_status, ...);    \
  uint32_t name(uint32_t* minor_status, ...) {   \
    if (minor_status != NULL) *minor_status = 0; \
    return STAND_IN_FAILURE;                     \
  }

GSS_STAND_IN(gss_accept_sec_context)
GSS_STAND_IN(gss_acquire_cred)
GSS_STAND_IN(gss_canonicalize_name)
GSS_STAND_IN(gss_delete_sec_context)
GSS_STAND_IN(gss_display_name)
GSS_STAND_IN(gss_display_status)
GSS_STAND_IN(gss_duplicate_name)
GSS_STAND_IN(gss_export_name)
GSS_STAND_IN(gss_get_mic)
GSS_STAND_IN(gss_import_name)
GSS_STAND_IN(gss_init_sec_context)
GSS_STAND_IN(gss_pname_to_uid)
GSS_STAND_IN(gss_release_buffer)
GSS_STAND_IN(gss_release_cred)
GSS_STAND_IN(gss_release_name)
GSS_STAND_IN(gss_sign)
GSS_STAND_IN(gss_unwrap)
GSS_STAND_IN(gss_verify_mic)
GSS_STAND_IN(gss_wrap)
GSS_STAND_IN(gss_wrap_size_limit)

/* The name-type object identifiers: absent, as in a library without them. */
void* GSS_C_NT_HOSTBASED_SERVICE = NULL;
void* GSS_C_NT_USER_NAME = NULL;
