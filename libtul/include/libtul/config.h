#pragma once

#include <libtul/export.h>

#include <stdint.h>

TUL_BEGIN_DECLS

// The key is kept by pointer: pass a string that lives as long as the process.
TUL_API void tul_config_set_required_key(const char *key);
// The path is kept by pointer too (in practice argv[1]).
TUL_API bool tul_config_load(const char *path);

// Whether the loaded file holds the key (optional keys are read only then).
TUL_API bool tul_config_has_key(const char *key);
TUL_API bool tul_config_get_bool(const char *key);
TUL_API int64_t tul_config_get_int(const char *key);
TUL_API double tul_config_get_double(const char *key);
// Owned by the store; "" when absent, never NULL.
TUL_API const char *tul_config_get_string(const char *key);

// Each change is written back to the file at once.
TUL_API void tul_config_set_bool(const char *key, bool value);
TUL_API void tul_config_set_int(const char *key, int64_t value);
TUL_API void tul_config_set_double(const char *key, double value);
TUL_API void tul_config_set_string(const char *key, const char *value);

TUL_END_DECLS
