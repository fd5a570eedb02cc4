#pragma once

// System-wide unique 64-bit ids: seconds since 2024-02-01 UTC in bits
// 63-32, the device id in bits 31-8, a sequence number in bits 7-0.
#include <libmdbp/export.h>

#include <json-c/json.h>

MDBP_BEGIN_DECLS

MDBP_API int64_t mdbp_uid_generate(void);
// Decimal text; anything else gives 0.
MDBP_API int64_t mdbp_str_to_uid(const char *text);
// A new JSON string with the decimal uid (the caller owns it).
MDBP_API json_object *mdbp_uid_to_json_obj(int64_t uid);
MDBP_API int64_t mdbp_json_obj_to_uid(json_object *object);
// out receives 36 characters and the terminator.
MDBP_API void mdbp_uid_to_uuid(char out[37], int64_t uid);
MDBP_API int64_t mdbp_uuid_to_uid(const char *uuid);

MDBP_END_DECLS
