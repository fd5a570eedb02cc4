// Password hashes, secure random values, Base64, digests and the check of
// signed device tokens, all on top of libcrypto.
#include <libtul/crypto.h>
#include <libtul/log.h>
#include <libtul/handles.hpp>

#include <json-c/json.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Wraps libcrypto behind C functions that report failure through their return value. Password
// functions take one snapshot of the shared settings, derive a PBKDF2 key and store or compare it
// as hexadecimal text next to its salt. Token checks split the text, decode its parts, verify the
// signature with the shared RSA key and only then read the JSON inside. The settings and the key
// each have their own mutex, held just long enough to copy or swap the value, so the slow
// cryptographic work runs unlocked. Failing paths empty the thread's OpenSSL error queue, because
// openssl_error reports the oldest entry and would otherwise name a stale cause.
constexpr const char *kTag = "CRYPTO";

// Both settings are read together so that a hash never mixes the type of
// one set-up with the iteration count of another.
struct Settings {
    int hash_type = TUL_CRYPTO_PBKDF2_SHA256;
    int iterations = 5000;
};
std::mutex g_settings_lock;
Settings g_settings;

// Returns a copy, so a hash in progress keeps its type and iteration count even if
// tul_crypto_setup runs meanwhile.
Settings current_settings() {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    return g_settings;
}

constexpr size_t kSaltBytes = 8;
// The salt is 8 random bytes, but both the stored text and the PBKDF2 input use its 16 hexadecimal
// characters. Feeding the raw bytes instead would invalidate the hashes already stored.
constexpr size_t kSaltChars = 2 * kSaltBytes;

// With key_len 32 for SHA-256 a stored text has 16 + 1 + 64 = 81 characters; with key_len 64 for
// SHA-512 it has 16 + 1 + 128 = 145.
struct HashKind {
    const EVP_MD *md;
    size_t key_len;
    // salt, "$", key in hexadecimal
    size_t text_len() const { return kSaltChars + 1 + 2 * key_len; }
};

// A further type with a key above 64 bytes would also need larger buffers in pbkdf2_hex and
// tul_crypto_password_validate, which are sized for SHA-512.
std::optional<HashKind> hash_kind(int type) {
    switch (type) {
    case TUL_CRYPTO_PBKDF2_SHA256: return HashKind{EVP_sha256(), 32};
    case TUL_CRYPTO_PBKDF2_SHA512: return HashKind{EVP_sha512(), 64};
    default: return std::nullopt;
    }
}

// The oldest error of this thread's queue; the rest is dropped so that it
// cannot be reported again for a later failure.
std::string openssl_error() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

// RAND_bytes takes its length as an int, so larger requests are filled in chunks of at most
// INT_MAX bytes. A count of 0 succeeds without touching dest; after a failure dest may be partly
// filled.
bool random_bytes(void *dest, size_t count) {
    auto *out = static_cast<unsigned char *>(dest);
    while (count > 0) {
        int chunk = static_cast<int>(std::min<size_t>(count, INT_MAX));
        if (RAND_bytes(out, chunk) != 1)
            return false;
        out += chunk;
        count -= static_cast<size_t>(chunk);
    }
    return true;
}

// Writes two lower-case digits per byte, high half first, and no terminator: 0x3f becomes "3f".
// out needs room for 2 * count characters.
void write_hex(const unsigned char *bytes, size_t count, char *out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
}

// Writes 2 * key_len hexadecimal digits (no terminator) into hex.
bool pbkdf2_hex(const char *password, const char *salt, const HashKind &kind, int iterations, char *hex) {
    size_t pass_len = strlen(password);
    if (pass_len > INT_MAX)
        return false;
    unsigned char key[64];
    bool ok = PKCS5_PBKDF2_HMAC(password, static_cast<int>(pass_len), reinterpret_cast<const unsigned char *>(salt),
                                static_cast<int>(kSaltChars), iterations, kind.md, static_cast<int>(kind.key_len),
                                key) == 1;
    if (ok)
        write_hex(key, kind.key_len, hex);
    // The raw key is wiped on both outcomes; a plain memset of a buffer that is about to go out of
    // scope could be optimised away.
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

// Failure is also a value that can be drawn at random, so a caller cannot tell the two apart by
// the result; the log line marks the failure.
template <typename T, T Failure> T random_value() {
    T value;
    if (!random_bytes(&value, sizeof value)) {
        tul_log_error(kTag, "Could not generate secure random data: %s\n", openssl_error().c_str());
        return Failure;
    }
    return value;
}

// Standard alphabet with padding, whatever form the text came in.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // The margin of 3 keeps the padded length within int, which EVP_DecodeUpdate takes: the
    // rounding below adds at most three characters.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX) - 3)
        return std::nullopt;
    std::string padded(text);
    // Maps the URL-safe alphabet used in tokens onto the standard one, so both forms decode alike.
    std::replace(padded.begin(), padded.end(), '-', '+');
    std::replace(padded.begin(), padded.end(), '_', '/');
    // Rounds the length up to a multiple of four, filling with "=": "QUI" has 3 characters, (3 +
    // 3) / 4 * 4 is 4, and "QUI=" decodes to the two bytes "AB". Text that already has its padding
    // keeps its length.
    padded.resize((padded.size() + 3) / 4 * 4, '=');

    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx)
        return std::nullopt;
    std::vector<unsigned char> out(padded.size() / 4 * 3);
    int len = 0;
    int tail = 0;
    EVP_DecodeInit(ctx.get());
    // EVP_DecodeUpdate returns 0 when it has met the end of the data and 1 when more may follow,
    // so only a negative result is an error. EVP_DecodeFinal then rejects an incomplete last
    // group.
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char *>(padded.data()),
                         static_cast<int>(padded.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + len, &tail) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The buffer was sized at three bytes for every four characters; padding makes the real result
    // shorter.
    out.resize(static_cast<size_t>(len + tail));
    // Nothing decoded counts as failure, so a returned vector holds at least one byte.
    // tul_crypto_base64_decode relies on this when it allocates the result size.
    if (out.empty())
        return std::nullopt;
    return out;
}

// Shared between the set-up and the checks running at that moment.
using Pkey = std::shared_ptr<EVP_PKEY>;

// The platform's device token key; its private half is not kept anywhere
// in this tree.
constexpr const char kDefaultDeviceTokenKey[] = "-----BEGIN PUBLIC KEY-----\n"
                                                "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDctA21VJ9YqRz3rObg7H5aMuY7\n"
                                                "B3+MasjUTpxF6IKQDHVyU03Uk5RF8/aRcbtpKk/Jqgacr7lHkeusN6cEqiv+OhJG\n"
                                                "Es20AtPUEGgHO/srg2Sp2Cgidj55UxfeBYcsQafyjkm3IfHjnafQdTVELlrTBMSg\n"
                                                "HOR2fpj86uQsE1Ob9QIDAQAB\n"
                                                "-----END PUBLIC KEY-----\n";

// Returns null for text that does not parse, for a key of another type and when memory runs out.
// The -1 makes OpenSSL measure pem with strlen, so it must be terminated.
Pkey parse_rsa_public_key(const char *pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, -1), BIO_free);
    if (!bio)
        return nullptr;
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (key == nullptr)
        return nullptr;
    // verify_rs256 sets RSA padding on the key's context, so other key types are turned away here,
    // where tul_crypto_set_device_token_key can still report them.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    try {
        return Pkey(key, EVP_PKEY_free);
    } catch (const std::bad_alloc &) {
        return nullptr; // the deleter has run
    }
}

// Set-up may run while other threads check tokens: each check holds its own
// reference, so a key is never freed under a running verification.
std::mutex g_token_key_lock;
Pkey g_token_key;

// Parses the built-in key on first use unless one was set before. The returned copy keeps the key
// alive after the lock is dropped, even if a set-up replaces it.
Pkey device_token_key() {
    std::lock_guard<std::mutex> guard(g_token_key_lock);
    if (!g_token_key)
        g_token_key = parse_rsa_public_key(kDefaultDeviceTokenKey);
    return g_token_key;
}

bool verify_rs256(std::string_view signed_text, const std::vector<unsigned char> &signature) {
    Pkey key = device_token_key();
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Owned by the digest context and freed with it, so it must not be freed separately.
    EVP_PKEY_CTX *pctx = nullptr;
    // Each step runs only if the one before succeeded, which keeps a null ctx or pctx from being
    // used. EVP_DigestVerify gives 1 for a match and 0 or a negative value otherwise, hence the
    // comparison with 1 instead of a test for non-zero.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char *>(signed_text.data()), signed_text.size()) == 1;
    // A mismatch also leaves entries in the error queue, which a later call to openssl_error would
    // report as its own.
    ERR_clear_error();
    return ok;
}

tul::JsonPtr parse_json_object(const std::vector<unsigned char> &bytes) {
    if (bytes.size() > INT_MAX)
        return nullptr;
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(), json_tokener_free);
    if (!tok)
        return nullptr;
    // json_tokener_parse_ex takes the length explicitly, since the decoded bytes have no
    // terminator. Input that stops in the middle of a value leaves the tokener in its "continue"
    // state, which the check for success below rejects.
    tul::JsonPtr obj(json_tokener_parse_ex(tok.get(), reinterpret_cast<const char *>(bytes.data()),
                                   static_cast<int>(bytes.size())));
    if (!obj || json_tokener_get_error(tok.get()) != json_tokener_success || !json_object_is_type(obj.get(), json_type_object))
        return nullptr;
    return obj;
}

// Compares by length as well as content, so a string with an embedded NUL after the expected text
// does not match.
bool string_member_equals(json_object *obj, const char *key, const char *expected) {
    json_object *value = nullptr;
    return json_object_object_get_ex(obj, key, &value) && json_object_is_type(value, json_type_string) &&
           std::string_view(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value))) ==
               expected;
}

bool time_member(json_object *obj, const char *key, int64_t *out) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value))
        return false;
    // Checked by type because json_object_get_int64 would also convert strings and booleans. A
    // time written as a floating-point number is accepted and loses its fraction.
    if (!json_object_is_type(value, json_type_int) && !json_object_is_type(value, json_type_double))
        return false;
    *out = json_object_get_int64(value);
    return true;
}

} // namespace

extern "C" {

// The type is stored unchecked; an unknown one shows up when a password is next hashed or
// validated, and makes that call fail. Stored texts record neither type nor iteration count, so
// after a change of either, existing hashes no longer validate.
void tul_crypto_setup(int hash_type, int iterations) {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    g_settings = Settings{hash_type, iterations};
}

// On success *out is a malloc'ed, terminated string of the form salt, "$", key, which the caller
// releases with free. On failure *out is null, provided out itself is not.
bool tul_crypto_password_hash(const char *password, char **out) {
    if (out == nullptr)
        return false;
    *out = nullptr;
    const Settings settings = current_settings();
    std::optional<HashKind> kind = hash_kind(settings.hash_type);
    if (!kind) {
        tul_log_error(kTag, "Hash function %d is unknown\n", settings.hash_type);
        return false;
    }
    char *text = static_cast<char *>(malloc(kind->text_len() + 1));
    if (text == nullptr) {
        tul_log_error(kTag, "No memory for the password hash\n");
        return false;
    }

    // A null password skips the work but still passes through the common failure branch, which
    // logs and frees the text.
    bool ok = password != nullptr;
    unsigned char salt[kSaltBytes];
    if (ok && !random_bytes(salt, sizeof salt)) {
        tul_log_error(kTag, "Could not generate secure random salt: %s \n", openssl_error().c_str());
        ok = false;
    }
    if (ok) {
        write_hex(salt, sizeof salt, text);
        text[kSaltChars] = '$';
        if (!pbkdf2_hex(password, text, *kind, settings.iterations, text + kSaltChars + 1)) {
            tul_log_error(kTag, "Could not calculate PBKDF2 hash\n");
            ERR_clear_error();
            ok = false;
        }
    }
    if (!ok) {
        tul_log_error(kTag, "Could not generate PKBDF2 password hash\n");
        free(text);
        return false;
    }
    text[kind->text_len()] = '\0';
    *out = text;
    return true;
}

bool tul_crypto_password_validate(const char *password, const char *stored) {
    const Settings settings = current_settings();
    std::optional<HashKind> kind = hash_kind(settings.hash_type);
    if (!kind) {
        tul_log_error(kTag, "Hash function %d is unknown\n", settings.hash_type);
        return false;
    }
    // Stored texts come from the database: never read past their end.
    const size_t expected = kind->text_len();
    // Looks at no more than one character beyond the expected length, enough to notice a text that
    // is too long: for SHA-256 any longer text is reported as 82 instead of 81. A null text counts
    // as length 0.
    const size_t len = stored == nullptr ? 0 : strnlen(stored, expected + 1);
    if (len != expected) {
        tul_log_error(kTag, "The password hash has %zu characters instead of %zu\n", len, expected);
        return false;
    }
    if (stored[kSaltChars] != '$') {
        tul_log_error(kTag, "The password hash does not contain a salt of the correct length, found: %c\n",
                      stored[kSaltChars]);
        return false;
    }
    // Room for the 2 * 64 digits of SHA-512, without a terminator, since the comparison goes by
    // length.
    char hex[128];
    if (password == nullptr || !pbkdf2_hex(password, stored, *kind, settings.iterations, hex)) {
        tul_log_error(kTag, "The plaintext could not be hashed\n");
        ERR_clear_error();
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp. The
    // digits are compared as text, so a key stored in upper-case hexadecimal does not match.
    return CRYPTO_memcmp(hex, stored + kSaltChars + 1, 2 * kind->key_len) == 0;
}

bool tul_crypto_get_random(size_t count, void *dest) {
    if (dest == nullptr && count > 0)
        return false;
    if (!random_bytes(dest, count)) {
        tul_log_error(kTag, "Could not generate secure random data: %s\n", openssl_error().c_str());
        return false;
    }
    return true;
}

// dest needs 2 * count + 1 bytes. When the generator fails it becomes an empty string; when the
// buffer cannot be allocated it is left untouched.
bool tul_crypto_get_random_hexstr(size_t count, char *dest) {
    if (dest == nullptr)
        return false;
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(count);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for random data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    bool ok = random_bytes(bytes.data(), count);
    if (!ok)
        tul_log_error(kTag, "Could not generate secure random data: %s\n", openssl_error().c_str());
    else
        write_hex(bytes.data(), count, dest);
    // The raw bytes are as sensitive as the text made from them, so they are wiped before the
    // vector gives its memory back.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    dest[ok ? 2 * count : 0] = '\0';
    return ok;
}

int8_t tul_crypto_get_random_i8(void) { return random_value<int8_t, -1>(); }
int16_t tul_crypto_get_random_i16(void) { return random_value<int16_t, -1>(); }
int32_t tul_crypto_get_random_i32(void) { return random_value<int32_t, -1>(); }
int64_t tul_crypto_get_random_i64(void) { return random_value<int64_t, -1>(); }
uint8_t tul_crypto_get_random_u8(void) { return random_value<uint8_t, 0>(); }
uint16_t tul_crypto_get_random_u16(void) { return random_value<uint16_t, 0>(); }
uint32_t tul_crypto_get_random_u32(void) { return random_value<uint32_t, 0>(); }
uint64_t tul_crypto_get_random_u64(void) { return random_value<uint64_t, 0>(); }

char *tul_crypto_base64_encode(const void *bytes, size_t len) {
    // EVP_EncodeBlock counts in int.
    if (bytes == nullptr || len == 0 || len > static_cast<size_t>(INT_MAX) / 4 * 3)
        return nullptr;
    // Four characters per started group of three bytes, plus the terminator that EVP_EncodeBlock
    // writes: 5 bytes need 4 * ((5 + 2) / 3) + 1 = 9. The caller frees the result.
    auto *text = static_cast<char *>(malloc(4 * ((len + 2) / 3) + 1));
    if (text == nullptr)
        return nullptr;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), static_cast<const unsigned char *>(bytes),
                    static_cast<int>(len));
    return text;
}

// Computes the decoded size from length and padding alone, without checking the characters. "QUI="
// gives 3 * 4 / 4 - 1 = 2, "QQ==" gives 3 - 2 = 1, and the unpadded "QUI" gives 9 / 4 = 2. A
// negative len means a terminated string.
size_t tul_crypto_base64_binary_size(const char *text, int64_t len) {
    if (text == nullptr)
        return 0;
    const size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    size_t size = 3 * n / 4;
    if (n >= 1 && text[n - 1] == '=' && size > 0)
        --size;
    if (n >= 2 && text[n - 1] == '=' && text[n - 2] == '=' && size > 0)
        --size;
    return size;
}

uint8_t *tul_crypto_base64_decode(const char *text, int64_t len, size_t *out_len) {
    if (out_len != nullptr)
        *out_len = 0;
    if (text == nullptr)
        return nullptr;
    std::optional<std::vector<unsigned char>> bytes;
    try {
        bytes = base64_decode(std::string_view(text, len < 0 ? strlen(text) : static_cast<size_t>(len)));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (!bytes)
        return nullptr;
    // Copied out of the vector into malloc memory, so that C callers can release it with free.
    auto *out = static_cast<uint8_t *>(malloc(bytes->size()));
    if (out == nullptr)
        return nullptr;
    memcpy(out, bytes->data(), bytes->size());
    if (out_len != nullptr)
        *out_len = bytes->size();
    return out;
}

bool tul_crypto_sha1(const void *bytes, size_t len, uint8_t dest[20]) {
    if (dest == nullptr || (bytes == nullptr && len > 0))
        return false;
    bool ok = EVP_Digest(bytes, len, dest, nullptr, EVP_sha1(), nullptr) == 1;
    ERR_clear_error();
    return ok;
}

bool tul_crypto_sha256(const void *bytes, size_t len, uint8_t dest[32]) {
    if (dest == nullptr || (bytes == nullptr && len > 0))
        return false;
    bool ok = EVP_Digest(bytes, len, dest, nullptr, EVP_sha256(), nullptr) == 1;
    ERR_clear_error();
    return ok;
}

// Both message and key are terminated strings, so neither can contain a zero byte.
bool tul_crypto_hmac_sha224(const char *message, const char *key, uint8_t dest[28]) {
    if (message == nullptr || key == nullptr || dest == nullptr)
        return false;
    size_t key_len = strlen(key);
    if (key_len > INT_MAX)
        return false;
    unsigned int out_len = 0;
    bool ok = HMAC(EVP_sha224(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char *>(message),
                   strlen(message), dest, &out_len) != nullptr &&
              out_len == 28;
    ERR_clear_error();
    return ok;
}

bool tul_crypto_set_device_token_key(const char *pem) {
    Pkey key = parse_rsa_public_key(pem == nullptr ? kDefaultDeviceTokenKey : pem);
    if (!key) {
        tul_log_error(kTag, "The device token key is not an RSA public key in PEM form\n");
        return false;
    }
    std::lock_guard<std::mutex> guard(g_token_key_lock);
    // The swap leaves the former key in the local variable, which is destroyed after the guard;
    // the old reference is therefore dropped outside the lock. A key that failed to parse above
    // leaves the current one in force.
    g_token_key.swap(key);
    return true;
}

// Results are written after all checks have passed, apart from issuer, which starts out null. A
// length of -1 means a terminated string, and a negative time_s means the current time. The caller
// frees *issuer.
bool tul_crypto_validate_device_token(tul_str token, int64_t time_s, int64_t *exp, int64_t *iat, char **issuer) {
    if (issuer != nullptr)
        *issuer = nullptr;
    if (token.ptr == nullptr || token.len < -1)
        return false;
    try {
        const std::string text(token.ptr, token.len < 0 ? strlen(token.ptr) : static_cast<size_t>(token.len));
        if (text.empty() || text.back() == '.' || text.find('\0') != std::string::npos)
            return false;

        // Three non-empty parts; a run of dots is one separator.
        std::vector<std::string_view> parts;
        // End of the second part, which is where the signed text stops: in "aa.bb.cc" the parts
        // start at 0, 3 and 6, signed_end becomes 5 and the signature covers "aa.bb".
        size_t signed_end = 0;
        for (size_t pos = 0; pos < text.size();) {
            size_t start = text.find_first_not_of('.', pos);
            if (start == std::string::npos)
                break;
            size_t end = std::min(text.find('.', start), text.size());
            parts.emplace_back(std::string_view(text).substr(start, end - start));
            if (parts.size() == 2)
                signed_end = end;
            pos = end;
        }
        if (parts.size() != 3)
            return false;

        std::optional<std::vector<unsigned char>> header = base64_decode(parts[0]);
        std::optional<std::vector<unsigned char>> payload = base64_decode(parts[1]);
        std::optional<std::vector<unsigned char>> signature = base64_decode(parts[2]);
        if (!header || !payload || !signature)
            return false;

        // The signature covers the encoded text exactly as it was received.
        if (!verify_rs256(std::string_view(text).substr(0, signed_end), *signature))
            return false;

        // Parsed after the signature has been verified, so JSON from an unsigned token does not
        // reach the parser.
        tul::JsonPtr head = parse_json_object(*header);
        tul::JsonPtr body = parse_json_object(*payload);
        if (!head || !body)
            return false;
        // The header does not choose the algorithm: the check above has already used RS256, and a
        // header that names another one is refused.
        if (!string_member_equals(head.get(), "alg", "RS256") || !string_member_equals(head.get(), "typ", "JWT"))
            return false;
        json_object *iss = nullptr;
        int64_t expires = 0;
        int64_t issued = 0;
        // "data" merely has to be present and may hold any type; its content is not examined here.
        if (!json_object_object_get_ex(body.get(), "iss", &iss) || !json_object_is_type(iss, json_type_string) ||
            !json_object_object_get_ex(body.get(), "data", nullptr) || !time_member(body.get(), "exp", &expires) ||
            !time_member(body.get(), "iat", &issued))
            return false;

        const int64_t now = time_s < 0 ? static_cast<int64_t>(::time(nullptr)) : time_s;
        // Both ends are inclusive: with iat 100 and exp 200 the token is valid from 100 to 200 and
        // refused at 99 and 201.
        if (issued > now || expires < now)
            return false;

        // The string belongs to the parsed body, which is freed on return, so the caller gets a
        // copy. It is made first because it can still fail; exp and iat then remain unwritten.
        if (issuer != nullptr) {
            *issuer = strdup(json_object_get_string(iss));
            if (*issuer == nullptr) {
                tul_log_error(kTag, "No memory for the token issuer (%d): %s\n", ENOMEM, strerror(ENOMEM));
                return false;
            }
        }
        if (exp != nullptr)
            *exp = expires;
        if (iat != nullptr)
            *iat = issued;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // extern "C"
