#pragma once

// AES-256-CBC of one encryption namespace. Key and IV come from the key text
// alone (a fixed salt and IV), so every module that holds the same key text
// produces the same ciphertext: that is what lets members decrypt each other.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Shared by all modules of the system; changing it splits old and new ones.
constexpr std::array<uint8_t, 8> kNamespaceSalt = {0x4F, 0x52, 0x56, 0x47, 0x54, 0x4C, 0x4B, 0x31};
constexpr int kNamespaceKeyIterations = 10;

struct NamespaceKey {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
};

// Derivation of key and IV from a key text; `name` only names it in the log.
bool namespace_derive_key(std::string_view name, std::string_view key_text, NamespaceKey &derived);

class NamespaceCipher {
  public:
    // Derives the key and sets up both contexts; false with the reason logged.
    bool init(std::string_view name, std::string_view key_text);

    // Every message starts from the same IV; PKCS#7 padding.
    bool encrypt(std::span<const uint8_t> plain, std::vector<uint8_t> &cipher);
    bool decrypt(std::span<const uint8_t> cipher, std::vector<uint8_t> &plain);

    const NamespaceKey &derived() const { return derived_; }

  private:
    NamespaceKey derived_;
    CipherCtxPtr encrypt_;
    CipherCtxPtr decrypt_;
};
