// The login tokens: a few, in memory only, valid until the daemon stops.
#include "tokens.h"

#include <libtul/crypto.h>
#include <libtul/log.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr const char *kTag = "AUTH";
constexpr std::size_t kRandomBytes = 48; // 64 characters of Base64

// The guard checks tokens on the HTTP loop and on the workers while login
// and logout change them.
std::mutex g_lock;
std::vector<std::string> g_tokens;
auth_random_fn g_random = tul_crypto_get_random;

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

} // namespace

bool auth_token_issue(std::string &token) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_tokens.size() >= kAuthTokenCount) {
        std::uint8_t pick = 0;
        if (!g_random(1, &pick)) {
            tul_log_error(kTag, "Could not draw random bytes for the access token\n");
            return false;
        }
        token = g_tokens[pick / 17];
        return true;
    }
    std::uint8_t bytes[kRandomBytes];
    if (!g_random(sizeof bytes, bytes)) {
        tul_log_error(kTag, "Could not draw random bytes for the access token\n");
        return false;
    }
    std::unique_ptr<char, FreeDeleter> encoded(tul_crypto_base64_encode(bytes, sizeof bytes));
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!encoded || std::strlen(encoded.get()) < kAuthTokenLength) {
        tul_log_error(kTag, "Could not base64 encode the access token\n");
        return false;
    }
    try {
        std::string fresh(encoded.get(), kAuthTokenLength);
        g_tokens.push_back(fresh);
        token = std::move(fresh);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for authentication cookie\n");
        return false;
    }
    return true;
}

bool auth_token_is_valid(std::string_view value) {
    if (value.size() != kAuthTokenLength)
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    bool found = false;
    // Every stored token is compared in full, so that the time taken tells
    // nothing about how much of a guess was right.
    for (const std::string &token : g_tokens)
        found |= CRYPTO_memcmp(token.data(), value.data(), kAuthTokenLength) == 0;
    return found;
}

bool auth_token_forget(std::string_view value) {
    if (value.size() != kAuthTokenLength)
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    bool found = false;
    for (auto it = g_tokens.begin(); it != g_tokens.end();) {
        if (CRYPTO_memcmp(it->data(), value.data(), kAuthTokenLength) == 0) {
            OPENSSL_cleanse(it->data(), it->size());
            it = g_tokens.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found;
}

void auth_tokens_clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_tokens.clear();
}

void auth_tokens_set_random_source(auth_random_fn source) {
    g_random = source != nullptr ? source : tul_crypto_get_random;
}
