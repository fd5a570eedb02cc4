#pragma once

#include <libtul/export.h>

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

TUL_BEGIN_DECLS

// A text slice: bytes that are neither owned nor necessarily terminated.
typedef struct tul_str {
    const char *ptr;
    int32_t len;
} tul_str;

typedef struct tul_kv_pair {
    tul_str key;
    tul_str value;
} tul_kv_pair;

// The pair storage belongs to the holder; the slices point elsewhere.
typedef struct tul_kv_pair_array {
    tul_kv_pair *pairs;
    uint32_t count;
} tul_kv_pair_array;

// Wherever a length is taken, -1 means "up to the terminator".
TUL_API tul_str *tul_type_str_new(tul_str *out, const char *ptr, int32_t len);
TUL_API char *tul_type_str_to_cstring(const char *ptr, int32_t len);

TUL_API bool tul_type_str_to_i64(const char *text, int32_t len, int64_t *out);
TUL_API bool tul_type_str_to_i32(const char *text, int32_t len, int32_t *out);
TUL_API bool tul_type_str_to_i16(const char *text, int32_t len, int16_t *out);
TUL_API bool tul_type_str_to_i8(const char *text, int32_t len, int8_t *out);
TUL_API bool tul_type_str_to_u64(const char *text, int32_t len, uint64_t *out);
TUL_API bool tul_type_str_to_u32(const char *text, int32_t len, uint32_t *out);
TUL_API bool tul_type_str_to_u16(const char *text, int32_t len, uint16_t *out);
TUL_API bool tul_type_str_to_u8(const char *text, int32_t len, uint8_t *out);
TUL_API bool tul_type_hexstr_to_u64(const char *text, int32_t len, uint64_t *out);
TUL_API bool tul_type_hexstr_to_u32(const char *text, int32_t len, uint32_t *out);
TUL_API bool tul_type_hexstr_to_u16(const char *text, int32_t len, uint16_t *out);
TUL_API bool tul_type_hexstr_to_u8(const char *text, int32_t len, uint8_t *out);

TUL_API json_object *tul_type_str_to_json(tul_str str);
TUL_API bool tul_type_strequal_nocase(const char *a, const char *b);
TUL_API bool tul_type_tulstrequal_nocase(const char *a, int32_t alen, const char *b, int32_t blen);
TUL_API uint8_t tul_type_hex_to_int(char c);
// Writes nothing beyond len; the terminator goes where the text got shorter.
TUL_API char *tul_type_url_decode(char *text, int32_t len);
// Copies the text without any white space; into dest when given (reserved
// is its size), else into a new buffer the caller releases with free().
// NULL when the result does not fit into dest, which is then left empty.
TUL_API char *tul_type_string_strip(char *dest, size_t reserved, const char *text, int32_t len);
TUL_API bool tul_type_set_fd_nonblocking(int fd);

TUL_API bool tul_type_kv_pair_array_add(tul_kv_pair_array *array, tul_str key, tul_str value);
TUL_API void tul_type_kv_pair_array_free(tul_kv_pair_array *array);
TUL_API tul_str *tul_type_kv_pair_get_string(tul_str *out, const tul_kv_pair_array *array, const char *key);
TUL_API int64_t tul_type_kv_pair_get_int(const tul_kv_pair_array *array, const char *key);
TUL_API double tul_type_kv_pair_get_double(const tul_kv_pair_array *array, const char *key);
TUL_API uint64_t tul_type_kv_pair_get_hexint(const tul_kv_pair_array *array, const char *key);

// Growing buffers, released with free(); on failure the buffer is released
// and the length cleared.
TUL_API bool tul_type_str_printfcat(char **buffer, size_t *len, const char *format, ...) __attribute__((format(printf, 3, 4)));
TUL_API bool tul_type_bufcat(uint8_t **buffer, size_t *len, const void *bytes, uint64_t count);

TUL_API json_object *tul_type_json_parse(const char *text, int32_t len);
TUL_API json_object *tul_type_json_new_double(double value, int decimals);
TUL_API json_object *tul_type_json_get(json_object *parent, const char *key);
TUL_API json_object *tul_type_json_get_idx(json_object *parent, size_t index);

TUL_END_DECLS
