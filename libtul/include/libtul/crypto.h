#pragma once

#include <libtul/export.h>
#include <libtul/types.h>

#include <stddef.h>
#include <stdint.h>

TUL_BEGIN_DECLS

enum tul_crypto_hash_type {
    TUL_CRYPTO_PBKDF2_SHA256 = 0,
    TUL_CRYPTO_PBKDF2_SHA512 = 1,
};

TUL_API void tul_crypto_setup(int hash_type, int iterations);
// On success *out is a new text the caller releases with free().
TUL_API bool tul_crypto_password_hash(const char *password, char **out);
TUL_API bool tul_crypto_password_validate(const char *password, const char *stored);

// Callers that need a secret use these boolean forms and stop on false.
TUL_API bool tul_crypto_get_random(size_t count, void *dest);
TUL_API bool tul_crypto_get_random_hexstr(size_t count, char *dest);
// Failure gives -1 (signed) or 0 (unsigned): never use them for secrets.
TUL_API int8_t tul_crypto_get_random_i8(void);
TUL_API int16_t tul_crypto_get_random_i16(void);
TUL_API int32_t tul_crypto_get_random_i32(void);
TUL_API int64_t tul_crypto_get_random_i64(void);
TUL_API uint8_t tul_crypto_get_random_u8(void);
TUL_API uint16_t tul_crypto_get_random_u16(void);
TUL_API uint32_t tul_crypto_get_random_u32(void);
TUL_API uint64_t tul_crypto_get_random_u64(void);

// Results are new buffers the caller releases with free().
TUL_API char *tul_crypto_base64_encode(const void *bytes, size_t len);
TUL_API size_t tul_crypto_base64_binary_size(const char *text, int64_t len);
TUL_API uint8_t *tul_crypto_base64_decode(const char *text, int64_t len, size_t *out_len);

TUL_API bool tul_crypto_sha1(const void *bytes, size_t len, uint8_t dest[20]);
TUL_API bool tul_crypto_sha256(const void *bytes, size_t len, uint8_t dest[32]);
TUL_API bool tul_crypto_hmac_sha224(const char *message, const char *key, uint8_t dest[28]);

// The RSA public key (PEM) that device tokens are checked with. The
// library starts with the platform's key; NULL restores it.
TUL_API bool tul_crypto_set_device_token_key(const char *pem);
// time < 0 means now. The issuer copy is released with free().
TUL_API bool tul_crypto_validate_device_token(tul_str token, int64_t time, int64_t *exp, int64_t *iat, char **issuer);

TUL_END_DECLS
