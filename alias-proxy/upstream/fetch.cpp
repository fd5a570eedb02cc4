#include "fetch.h"

#include "net/socket_io.h"

#include <libtul/log.h>

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <strings.h>
#include <cstring>

namespace aliasproxy {
namespace {

constexpr const char *kTag = "NETWORK";
constexpr std::size_t kMaxHeaders = 64 * 1024;
constexpr long kConnectTimeoutMs = 10000;
// A stream has no end, but one that sends nothing for this long is dead.
constexpr long kStallSeconds = 30;
// Larger reads mean fewer writes to the client per frame.
constexpr long kReceiveBuffer = 128 * 1024;

struct Transfer {
    int fd;
    std::string head; // the current answer's status line and headers
    bool head_sent = false;
    bool client_gone = false;
    bool head_too_large = false;

    bool flush_head() {
        if (head_sent)
            return true;
        head_sent = true;
        if (!send_all(fd, head.data(), head.size())) {
            client_gone = true;
            return false;
        }
        return true;
    }
};

// Every answer of the exchange comes through here: an authentication
// challenge first, then the answer itself. Only the last one's head goes
// to the client (libcurl drops the challenge's body itself).
size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0)
        t->head.clear();
    if (t->head.size() + n > kMaxHeaders) {
        t->head_too_large = true;
        return 0;
    }
    t->head.append(line);
    return n;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    if (!t->flush_head())
        return 0;
    if (!send_all(t->fd, data, n)) {
        t->client_gone = true;
        return 0;
    }
    return n;
}

long auth_mask(int auth) {
    switch (auth) {
    case kAuthBasic: return CURLAUTH_BASIC;
    case kAuthDigest: return CURLAUTH_DIGEST;
    case kAuthAny: return static_cast<long>(CURLAUTH_ANY);
    default: return 0;
    }
}

bool has_header(const std::string &head, std::string_view name, std::string_view value) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string_view line(head.data() + at + 2, (end == std::string::npos ? head.size() : end) - at - 2);
        if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0 &&
            line[name.size()] == ':' &&
            (value.empty() || strcasestr(std::string(line.substr(name.size() + 1)).c_str(), std::string(value).c_str())))
            return true;
        at = end;
    }
    return false;
}

} // namespace

bool head_keeps_connection(const std::string &head) {
    if (head.rfind("HTTP/1.1 ", 0) != 0 || has_header(head, "Connection", "close"))
        return false;
    return has_header(head, "Content-Length", "") || has_header(head, "Transfer-Encoding", "chunked");
}

FetchResult fetch_to_client(const Upstream &upstream, int client_fd) {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        tul_log_error(kTag, "The CURL library could not be initialized\n");
        return FetchResult{};
    }
    Transfer transfer{client_fd, {}, false, false, false};
    char error[CURL_ERROR_SIZE] = {};
    bool ok = true;
    auto set = [&](bool step, const char *message) {
        if (ok && !step) {
            tul_log_error(kTag, "%s", message);
            ok = false;
        }
    };
    set(curl_easy_setopt(curl, CURLOPT_URL, upstream.url.c_str()) == CURLE_OK, "Option CURLOPT_URL could not be set\n");
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error) == CURLE_OK, "Option CURLOPT_ERRORBUFFER could not be set.\n");
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK, "Could not disable curl signals\n");
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK,
        "Option CURLOPT_WRITEFUNCTION could not be set\n");
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK,
        "Option CURLOPT_HEADERFUNCTION could not be set\n");
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK,
        "Option CURLOPT_HEADERDATA could not be set\n");
    // http and https only, also after a redirect; HTTP/1.1, whose status
    // line and framing go to the client as they are; the body exactly as
    // sent (a chunked body stays chunked, matching its forwarded header).
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK,
        "The upstream transfer options could not be set\n");
    if (ok && upstream.auth > kAuthNone) {
        set(curl_easy_setopt(curl, CURLOPT_HTTPAUTH, auth_mask(upstream.auth)) == CURLE_OK,
            "Option CURLOPT_HTTPAUTH could not be set\n");
        set(curl_easy_setopt(curl, CURLOPT_USERNAME, upstream.username.c_str()) == CURLE_OK,
            "Option CURLOPT_USERNAME could not be set\n");
        set(curl_easy_setopt(curl, CURLOPT_PASSWORD, upstream.password.c_str()) == CURLE_OK,
            "Option CURLOPT_PASSWORD could not be set\n");
    }
    FetchResult result;
    if (ok) {
        tul_log_info(kTag, "Connecting to upstream server '%s'\n", redacted_url(upstream.url).c_str());
        const CURLcode code = curl_easy_perform(curl);
        // An answer without a body still has its head to deliver.
        if (code == CURLE_OK)
            transfer.flush_head();
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.client_gone)) {
            result.ok = true;
            result.reusable = code == CURLE_OK && !transfer.client_gone && head_keeps_connection(transfer.head);
            if (!result.reusable)
                tul_log_info(kTag, "Client closed connection\n");
        } else {
            tul_log_error(kTag, "CURL could not GET from backend: (err: #%d) %s\n", code, error);
        }
    }
    curl_easy_cleanup(curl);
    return result;
}

} // namespace aliasproxy
