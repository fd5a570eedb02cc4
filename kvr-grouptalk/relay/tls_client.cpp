// TLS over memory buffers for the broker link.
#include "relay/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace {

// Runs a TLS client engine over two memory buffers while the caller carries the ciphertext to and
// from the network. init has to succeed first; handshake then opens the exchange, feed takes in
// received bytes, moves the handshake on and decrypts once it is established, and write encrypts.
// Each of these steps can leave ciphertext in out_, so the caller has to call drain afterwards and
// send what it returns. Error texts combine a fixed phrase with the oldest entry of OpenSSL's
// error queue, which is then emptied so that it cannot colour a later failure.
std::string openssl_error(const char *what) {
    std::string text = what;
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// Decides how init checks the certificate: by IP address or by host name. The 16 bytes fit an IPv6
// address, the larger of the two.
bool is_address(const std::string &host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

TlsClient::~TlsClient() {
    if (ssl_ != nullptr)
        SSL_free(ssl_); // frees both BIOs
    if (ctx_ != nullptr)
        SSL_CTX_free(ctx_);
}

bool TlsClient::init(const std::string &ca_file, const std::string &host, std::string &error) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        error = openssl_error("Could not create the TLS context");
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                       : SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    if (loaded != 1) {
        error = openssl_error("Could not load the trusted certificate authorities");
        return false;
    }
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
        // The buffers belong to ssl_ only after SSL_set_bio, so until then they are freed by hand.
        // ssl_ and ctx_ are left to the destructor.
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        error = openssl_error("Could not create the TLS connection");
        return false;
    }
    SSL_set_bio(ssl_, in_, out_);
    // The certificate must name the host (or address) that was asked for.
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
    // A star must stand for a whole label; a certificate name where it covers only part of one,
    // like m*, does not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool address = is_address(host);
    const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    // The server name extension carries host names only, so it is left out when the host is an IP
    // address.
    if (named != 1 || (!address && SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1)) {
        error = openssl_error("Could not set the broker name to verify");
        return false;
    }
    SSL_set_connect_state(ssl_);
    return true;
}

bool TlsClient::handshake(std::string &error) {
    if (established_)
        return true;
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        established_ = true;
        return true;
    }
    const int reason = SSL_get_error(ssl_, rc);
    // The normal outcome while the peer's answer is outstanding: the first call writes the
    // client's opening message to out_ and then finds in_ empty. True therefore means "not
    // failed"; established() tells whether it is finished.
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
        return true;
    const long verify = SSL_get_verify_result(ssl_);
    // A rejected certificate is looked at first, because its reason says more than the general
    // handshake error.
    if (verify != X509_V_OK) {
        error = std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
        ERR_clear_error();
    } else {
        error = openssl_error("TLS handshake failed");
    }
    return false;
}

bool TlsClient::read_plain(std::vector<uint8_t> &plain, std::string &error) {
    uint8_t buffer[16 * 1024];
    for (;;) {
        const int got = SSL_read(ssl_, buffer, sizeof buffer);
        if (got > 0) {
            // One feed can bring several records, so reading goes on until the engine has no more
            // plaintext to give.
            plain.insert(plain.end(), buffer, buffer + got);
            continue;
        }
        const int reason = SSL_get_error(ssl_, got);
        // The input has run out, which is success here. An incomplete record waits in the engine
        // for the next feed.
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            return true;
        error = reason == SSL_ERROR_ZERO_RETURN ? "the broker closed the TLS session" : openssl_error("TLS read failed");
        return false;
    }
}

bool TlsClient::feed(std::span<const uint8_t> cipher, std::vector<uint8_t> &plain, std::string &error) {
    if (!cipher.empty() && BIO_write(in_, cipher.data(), static_cast<int>(cipher.size())) != static_cast<int>(cipher.size())) {
        error = openssl_error("Could not buffer TLS input");
        return false;
    }
    // When these bytes complete the handshake, control goes on to read_plain, since application
    // data may have arrived right behind the last handshake message.
    if (!established_) {
        if (!handshake(error))
            return false;
        if (!established_)
            return true;
    }
    return read_plain(plain, error);
}

bool TlsClient::write(std::span<const uint8_t> plain, std::string &error) {
    if (plain.empty())
        return true;
    // The memory buffer grows as needed, so anything but a full write counts as a failure.
    const int wrote = SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    if (wrote != static_cast<int>(plain.size())) {
        error = openssl_error("TLS write failed");
        return false;
    }
    return true;
}

std::vector<uint8_t> TlsClient::drain() {
    std::vector<uint8_t> bytes(static_cast<size_t>(BIO_ctrl_pending(out_)));
    if (!bytes.empty()) {
        const int got = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    return bytes;
}
