// Device tokens arrive from clients and the cloud: any bytes must be refused
// or accepted without reading out of bounds.
#include <libtul/crypto.h>
#include <libtul/log.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (tul_log_setup("N", "stdout"), true);
    (void)quiet;
    if (size > INT32_MAX)
        return 0;
    tul_str token{reinterpret_cast<const char *>(data), static_cast<int32_t>(size)};
    int64_t exp = 0, iat = 0;
    char *issuer = nullptr;
    if (tul_crypto_validate_device_token(token, 1700000000, &exp, &iat, &issuer))
        free(issuer);
    size_t decoded_len = 0;
    uint8_t *decoded = tul_crypto_base64_decode(reinterpret_cast<const char *>(data), static_cast<int64_t>(size),
                                                &decoded_len);
    free(decoded);
    return 0;
}
