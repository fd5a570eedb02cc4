/*
 * Wraps OpenSSL's block coder, which works with int lengths and whole groups of four characters,
 * and adds the size limits and padding arithmetic it leaves to the caller.
 */
#include "db/base64.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <new>

namespace distridb {

bool base64_encode(const void *bytes, std::size_t size, std::string &out) {
    if (size > static_cast<std::size_t>(INT32_MAX) / 4 * 3)
        return false;
    try {
        // Four characters per started group of three, plus the NUL that EVP_EncodeBlock writes: 4
        // bytes need 8 + 1. The resize below drops the NUL.
        std::string text(4 * ((size + 2) / 3) + 1, '\0');
        int n = size == 0 ? 0
                          : EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                            static_cast<const unsigned char *>(bytes), static_cast<int>(size));
        text.resize(static_cast<std::size_t>(n));
        out = std::move(text);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool base64_decode(std::string_view text, std::vector<unsigned char> &bytes) {
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    bytes.resize(text.size() / 4 * 3);
    if (text.empty())
        return true;
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and taking off 2 leaves
    // the one real byte.
    std::size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

} // namespace distridb
