#pragma once

// The modules of the group, through the database daemon. Functions give 1
// on success and 0 on failure, with the outcome in the status record.
// Called from an event handler a request is only sent, since its answer
// could not be read before the handler returns: the result then says
// nothing about the outcome (and the member list cannot be read at all).
#include <libmdbp/types.h>

MDBP_BEGIN_DECLS

// The record is the handler's to read during the call only; the result is
// not looked at.
typedef int (*mdbp_member_handler)(const mdbp_member *member, void *arg);

// Hands every member to the handler in the daemon's order. A member whose
// connection method or resolve mechanism is not known is handed over with
// code 0 and leaves status 1 with the reason; the result is still 1.
MDBP_API int mdbp_meta_get_member_status(mdbp_member_handler handler, void *arg);

// Adds a module whose namespaces the daemon chooses, all with key (none:
// the empty key). resolved_address is sent only with the static mechanism.
// 0 with "grouptalk management error" when the group refused it.
MDBP_API int mdbp_meta_add_member_auto_namespace(const char *name, const char *key, const char *hostname, int port,
                                                 int32_t connection_method, int32_t resolve_mechanism,
                                                 const char *resolved_address);
// Adds a module with exactly the given namespaces.
MDBP_API int mdbp_meta_add_member_all_namespaces(const char *name, const mdbp_namespace *namespaces, uint32_t count,
                                                 const char *hostname, uint16_t port, int32_t connection_method,
                                                 int32_t resolve_mechanism, const char *resolved_address);
MDBP_API int mdbp_meta_update_member(const char *hostname, const char *name);
MDBP_API int mdbp_meta_delete_member(const char *hostname);

// "LAN", "BROKER"; "UNKNOWN" for any other code.
MDBP_API const char *mdbp_member_connection_method_to_string(int32_t code);
// 1 and the code for an exact (case-sensitive) text; 0 and code untouched otherwise.
MDBP_API int mdbp_member_string_to_connection_method(const char *text, int32_t *code);
// "STATIC", "DNS", "BROKER", "KVR-NETWORK-DISCOVERY"; "UNKNOWN" otherwise.
MDBP_API const char *mdbp_member_resolve_mechanism_to_string(int32_t code);
MDBP_API int mdbp_member_string_to_resolve_mechanism(const char *text, int32_t *code);

MDBP_END_DECLS
