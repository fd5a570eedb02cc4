// AES-256-CBC with key and IV derived from the namespace's key text alone,
// so that every member holding the text encrypts alike.
#include "crypto/namespace_cipher.h"

#include <libtul/log.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace {

// Derives key and IV from a key text and runs whole messages through AES with them. init has to
// succeed first: it fills derived_ and prepares one context for each direction. Each later call
// rewinds its context to the same key and IV, so messages do not depend on each other or on their
// order, and equal plaintexts give equal ciphertexts. The contexts change with every call, so one
// object must not be used by two threads at once; NamespaceStore holds its mutex for that.
constexpr const char *kTag = "CRYPTO-NAMESPACE";
// The AES block size in bytes, which is also the most that padding can add.
constexpr size_t kBlock = 16;

} // namespace

bool namespace_derive_key(std::string_view name, std::string_view key_text, NamespaceKey &derived) {
    // A string_view need not end in a NUL, which the %s in the log lines requires.
    const std::string printable(name);
    if (key_text.size() > INT_MAX) {
        tul_log_error(kTag, "Could not derive key for namespace '%s', length is only %dB should be 32B long\n",
                      printable.c_str(), 0);
        return false;
    }
    // SHA-256 yields 32 bytes a round and 48 are needed: the first digest becomes the key, the
    // first 16 bytes of the second the IV. Changing cipher, hash, salt or iteration count gives
    // another key and cuts this module off from the others.
    const int length = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha256(), kNamespaceSalt.data(),
                                      reinterpret_cast<const unsigned char *>(key_text.data()),
                                      static_cast<int>(key_text.size()), kNamespaceKeyIterations, derived.key.data(),
                                      derived.iv.data());
    // EVP_BytesToKey returns the key length, 32 here, or 0 on an error.
    if (length != static_cast<int>(derived.key.size())) {
        tul_log_error(kTag, "Could not derive key for namespace '%s', length is only %dB should be 32B long\n",
                      printable.c_str(), length);
        return false;
    }
    return true;
}

// After a false return a context may be missing or not set up, so the object must be discarded, as
// NamespaceStore does.
bool NamespaceCipher::init(std::string_view name, std::string_view key_text) {
    const std::string printable(name);
    if (!namespace_derive_key(name, key_text, derived_))
        return false;
    encrypt_.reset(EVP_CIPHER_CTX_new());
    if (!encrypt_) {
        tul_log_error(kTag, "Could not create the AES encryption context for namespace '%s'\n", printable.c_str());
        return false;
    }
    const EVP_CIPHER *aes = EVP_aes_256_cbc();
    if (EVP_EncryptInit_ex(encrypt_.get(), aes, nullptr, derived_.key.data(), derived_.iv.data()) != 1) {
        tul_log_error(kTag, "Could not initialize the AES encryption context for namespace '%s'\n", printable.c_str());
        return false;
    }
    decrypt_.reset(EVP_CIPHER_CTX_new());
    if (!decrypt_) {
        tul_log_error(kTag, "Could not create the AES decryption context for namespace '%s'\n", printable.c_str());
        return false;
    }
    if (EVP_DecryptInit_ex(decrypt_.get(), aes, nullptr, derived_.key.data(), derived_.iv.data()) != 1) {
        tul_log_error(kTag, "Could not initialize the AES decryption context for namespace '%s'\n", printable.c_str());
        return false;
    }
    return true;
}

bool NamespaceCipher::encrypt(std::span<const uint8_t> plain, std::vector<uint8_t> &cipher) {
    // Keeps size plus one block within int, the type OpenSSL uses for lengths and in which the two
    // output counts are added below.
    if (plain.size() > INT_MAX - kBlock) {
        tul_log_error(kTag, "Could not encrypt the plaintext\n");
        return false;
    }
    try {
        // Padding adds 1 to 16 bytes: 5 bytes become 16, and 16 become 32. One extra block is
        // therefore enough.
        cipher.resize(plain.size() + kBlock);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve space for the resulting ciphertext (%d): %s\n", ENOMEM,
                      strerror(ENOMEM));
        return false;
    }
    // The null cipher keeps the algorithm chosen in init; only key and IV are loaded again. This
    // also drops what an earlier call that failed halfway left in the context.
    if (EVP_EncryptInit_ex(encrypt_.get(), nullptr, nullptr, derived_.key.data(), derived_.iv.data()) != 1) {
        tul_log_error(kTag, "Could not initialize the AES encryption context\n");
        return false;
    }
    int written = 0;
    if (EVP_EncryptUpdate(encrypt_.get(), cipher.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1) {
        tul_log_error(kTag, "Could not encrypt the plaintext\n");
        return false;
    }
    int last = 0;
    // Writes behind the output of the update. For 20 bytes the update gives 16, this call the
    // padded last 16, and the buffer of 36 is then cut to 32.
    if (EVP_EncryptFinal_ex(encrypt_.get(), cipher.data() + written, &last) != 1) {
        tul_log_error(kTag, "Could not apply padding and last block encryption of the plaintext\n");
        return false;
    }
    cipher.resize(static_cast<size_t>(written + last));
    return true;
}

bool NamespaceCipher::decrypt(std::span<const uint8_t> cipher, std::vector<uint8_t> &plain) {
    if (cipher.size() > INT_MAX - kBlock) {
        tul_log_error(kTag, "Could not decrypt the ciphertext\n");
        return false;
    }
    try {
        // The plaintext is never longer than the ciphertext, but OpenSSL asks for a spare block of
        // room in the update. On failure the buffer keeps this size, so callers must not use it
        // after false.
        plain.resize(cipher.size() + kBlock);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve space for the resulting plaintext (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    if (EVP_DecryptInit_ex(decrypt_.get(), nullptr, nullptr, derived_.key.data(), derived_.iv.data()) != 1) {
        tul_log_error(kTag, "Could not initialize the AES decryption context\n");
        return false;
    }
    int written = 0;
    const int size = static_cast<int>(cipher.size());
    if (EVP_DecryptUpdate(decrypt_.get(), plain.data(), &written, cipher.data(), size) != 1) {
        tul_log_error(kTag, "Could not decrypt the ciphertext\n");
        return false;
    }
    int last = 0;
    // The padding is checked here: it fails when the length is not a multiple of 16 or the last
    // block does not end in valid padding, which is how a different key usually shows.
    if (EVP_DecryptFinal_ex(decrypt_.get(), plain.data() + written, &last) != 1) {
        tul_log_error(kTag, "Could not decrypt the final ciphertext block\n");
        return false;
    }
    plain.resize(static_cast<size_t>(written + last));
    return true;
}
