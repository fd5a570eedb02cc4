// The user QR code: the user id and a proof of the password, made and read.
#include "user_qr.h"

#include "db/install_secret_db.h"

#include <libtul/crypto.h>
#include <libtul/log.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>

namespace {

// Makes and checks codes that join a user id, mixed with random digits, to a proof. The user row
// picks the proof: a hash of the stored password if there is one, else a MAC under the
// installation secret, which comes from the database. Checking parses the id, compares it with the
// row, then recomputes the proof with the same helpers, so setting or changing a password outdates
// earlier codes. Maker and parser share one fixed layout and must change together.
constexpr std::string_view kPrefix = "ACSQR";
// Enough for all 64 bits. The layout is 5 + 2 * 16 + 1 + 8 = 46 characters, so the form digit is
// at index 37 and the proof starts at 38.
constexpr std::size_t kIdDigits = 16;
constexpr std::size_t kSecretBytes = 32;

// Zero-padded, so 255 becomes 00000000000000ff. This text is also the HMAC message: another format
// would invalidate keyed codes already printed.
std::string id_digits(std::int64_t id) {
    char text[kIdDigits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return text;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The proof digits compared without an early exit.
bool same_proof(std::string_view a, const std::string &b) {
    // The sizes must match first, as the comparison reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::uint32_t user_qr_string_hash(std::string_view text) {
    std::uint32_t hash = 5381;
    // Unsigned bytes give the same hash whether or not plain char is signed. For "a": 5381 * 33 +
    // 97 = 177670, printed as 0002b606.
    for (unsigned char c : text)
        hash = hash * 33u + c;
    return hash;
}

bool user_qr_secret(std::string &secret) {
    if (!db_install_secret_get(secret)) {
        tul_log_error("USER", "Could not read the installation secret\n");
        return false;
    }
    if (!secret.empty())
        return true;
    char fresh[2 * kSecretBytes + 1];
    if (!tul_crypto_get_random_hexstr(kSecretBytes, fresh)) {
        tul_log_error("USER", "Could not make the installation secret\n");
        return false;
    }
    // Another module may have made one at the same time: the stored one wins.
    if (!db_install_secret_create(fresh) || !db_install_secret_get(secret) || secret.empty()) {
        tul_log_error("USER", "Could not store the installation secret\n");
        // A failed call never leaves a usable-looking value with the caller.
        secret.clear();
        return false;
    }
    return true;
}

std::string user_qr_mac(std::int64_t user_id, const std::string &secret) {
    const std::string message = id_digits(user_id);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac.data(), &length) == nullptr ||
        length < 4)
        return {};
    // Most significant byte first: bytes 0a 1b 2c 3d give 0a1b2c3d.
    return hex8(static_cast<std::uint32_t>(mac[0]) << 24 | static_cast<std::uint32_t>(mac[1]) << 16 |
                static_cast<std::uint32_t>(mac[2]) << 8 | mac[3]);
}

std::string user_qr_make(const UserRecord &user, bool may_create) {
    std::string proof;
    if (!user.passwd.empty()) {
        proof = '1';
        proof += hex8(user_qr_string_hash(user.passwd));
    } else {
        std::string secret;
        // Without may_create the secret is only read, and a missing one means no code rather than
        // a write.
        if (may_create ? !user_qr_secret(secret) : !db_install_secret_get(secret) || secret.empty())
            return {};
        const std::string mac = user_qr_mac(user.id, secret);
        if (mac.empty())
            return {};
        proof = '2';
        proof += mac;
    }
    std::array<unsigned char, kIdDigits> noise{};
    if (!tul_crypto_get_random(noise.size(), noise.data()))
        return {};
    const std::string digits = id_digits(user.id);
    std::string code(kPrefix);
    code.reserve(kUserQrLength);
    for (std::size_t i = 0; i < kIdDigits; ++i) {
        code += digits[i];
        code += static_cast<char>('0' + noise[i] % 10);
    }
    code += proof;
    return code;
}

bool user_qr_parse(std::string_view code, std::int64_t &user_id) {
    // The exact length keeps every index below within the text.
    if (code.size() != kUserQrLength || code.substr(0, kPrefix.size()) != kPrefix)
        return false;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < kIdDigits; ++i) {
        const char digit = code[kPrefix.size() + 2 * i];
        const char noise = code[kPrefix.size() + 2 * i + 1];
        if (!is_lower_hex(digit) || noise < '0' || noise > '9')
            return false;
        // Shifts in four bits per digit: 1 then f gives 1 * 16 + 15 = 31.
        id = id << 4 | static_cast<std::uint64_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
    }
    // Starts after the form digit, which user_qr_verify judges.
    for (char c : code.substr(kPrefix.size() + 2 * kIdDigits + 1))
        if (!is_lower_hex(c))
            return false;
    user_id = static_cast<std::int64_t>(id);
    return true;
}

UserQrCheck user_qr_verify(std::string_view code, const UserRecord &user) {
    std::int64_t id = 0;
    if (!user_qr_parse(code, id))
        return UserQrCheck::malformed;
    // A record with id 0 matches nothing, not even a code naming id 0.
    if (user.id == 0 || id != user.id)
        return UserQrCheck::mismatch;
    const char form = code[kPrefix.size() + 2 * kIdDigits];
    const std::string_view proof = code.substr(kPrefix.size() + 2 * kIdDigits + 1);
    // The emptiness test matters: hashing no password yields just the start value, the same for
    // every user.
    if (form == '1')
        return !user.passwd.empty() && same_proof(proof, hex8(user_qr_string_hash(user.passwd))) ? UserQrCheck::valid
                                                                                                 : UserQrCheck::mismatch;
    if (form == '2') {
        // A user who set a password since printing the keyed code must use
        // the code that carries the password proof.
        if (!user.passwd.empty())
            return UserQrCheck::mismatch;
        // A local read: the decision path never waits for a write.
        std::string secret;
        if (!db_install_secret_get(secret))
            return UserQrCheck::failed;
        // No stored secret is a mismatch, while an unreadable one is reported as failed.
        if (secret.empty())
            return UserQrCheck::mismatch;
        const std::string mac = user_qr_mac(user.id, secret);
        return !mac.empty() && same_proof(proof, mac) ? UserQrCheck::valid : UserQrCheck::mismatch;
    }
    // Only eight zeros count as the old form; any other proof after '0' is malformed.
    if (form == '0' && proof == "00000000")
        return UserQrCheck::no_secret;
    return UserQrCheck::malformed;
}
