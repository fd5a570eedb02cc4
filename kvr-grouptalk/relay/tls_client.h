#pragma once

// A TLS client that never touches a socket: ciphertext from the network is
// fed in, ciphertext to send is taken out, and the plaintext comes and goes
// between them. The peer's certificate is verified against the trusted
// authorities and the host name (or address) the caller connected to.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class TlsClient {
  public:
    TlsClient() = default;
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;
    ~TlsClient();

    // ca_file empty: the system's trusted authorities. False with `error`.
    bool init(const std::string &ca_file, const std::string &host, std::string &error);
    // Moves the handshake on; false when it failed (with `error`).
    bool handshake(std::string &error);
    bool established() const { return established_; }
    // Ciphertext that arrived; the plaintext it decrypts to is appended to
    // `plain`. False when the stream is broken (with `error`).
    bool feed(std::span<const uint8_t> cipher, std::vector<uint8_t> &plain, std::string &error);
    // Plaintext to send once established.
    bool write(std::span<const uint8_t> plain, std::string &error);
    // Ciphertext waiting to go out.
    std::vector<uint8_t> drain();

  private:
    bool read_plain(std::vector<uint8_t> &plain, std::string &error);

    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *in_ = nullptr;  // network -> engine
    BIO *out_ = nullptr; // engine -> network
    bool established_ = false;
};
