/*
 * Decides which requests may use the network settings. guard_middleware passes a request whose
 * Origin, if present, names the same host as its Host header, and which comes from this machine or
 * carries a token the controller confirms. guard_token_accepted asks the controller over HTTP and
 * remembers accepted tokens for 30 seconds under their digest; refusals are not remembered. One
 * mutex covers that cache and the check address. guard_cors_middleware adds the headers that let
 * the calling page read the answer.
 */
#include "guard.h"

#include <libtul/log.h>

#include <curl/curl.h>
#include <openssl/sha.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

namespace netman {
namespace {

constexpr const char *kTag = "NETWORK-MANAGER";
constexpr std::size_t kTokenMax = 512, kCacheMax = 64;
constexpr auto kCacheFor = std::chrono::seconds(30);
constexpr long kCheckTimeoutMs = 3000;

std::mutex mutex;
std::string check_url = "http://127.0.0.1:80/apiv1/user/config";
// Digest of an accepted token -> until when it counts as accepted.
std::map<std::string, std::chrono::steady_clock::time_point> accepted;

std::string_view view(const tul_str &s) {
    return s.ptr != nullptr && s.len > 0 ? std::string_view(s.ptr, static_cast<std::size_t>(s.len)) : std::string_view();
}

std::string header(const tul_serv_req *req, const char *name) {
    tul_str value{nullptr, 0};
    tul_type_kv_pair_get_string(&value, &req->headers, name);
    return std::string(view(value));
}

// Tokens are base64 or hex words; anything else cannot be one and must
// not reach a header of the check.
bool token_word(std::string_view token) {
    if (token.empty() || token.size() > kTokenMax)
        return false;
    // Space, semicolon and line breaks are outside this set, so a token cannot end the cookie
    // value or start another header line.
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
              c == '.' || c == '=' || c == '+' || c == '/'))
            return false;
    return true;
}

std::string digest(const std::string &token) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), md);
    return std::string(reinterpret_cast<char *>(md), sizeof md);
}

// libcurl takes a smaller return value as a write error and aborts; without a callback it would
// print the body to standard output.
size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

// The host part of "host[:port]" or of an origin "scheme://host[:port]".
std::string host_of(std::string text) {
    if (const auto at = text.find("://"); at != std::string::npos)
        text.erase(0, at + 3);
    if (!text.empty() && text[0] == '[')
        return text.substr(0, text.find(']') + 1);
    return text.substr(0, text.find(':'));
}

} // namespace

void guard_set_check_url(const std::string &url) {
    std::lock_guard lock(mutex);
    check_url = url;
}

bool guard_token_accepted(const std::string &token) {
    if (!token_word(token))
        return false;
    const std::string key = digest(token);
    // Taken before the check, so the time the check needs counts against the 30 seconds.
    const auto now = std::chrono::steady_clock::now();
    std::string url;
    {
        std::lock_guard lock(mutex);
        if (auto it = accepted.find(key); it != accepted.end()) {
            if (it->second > now)
                return true;
            accepted.erase(it);
        }
        // Copied so that the lock ends before the request; otherwise a slow controller would hold
        // up other callers for up to 3 seconds.
        url = check_url;
    }
    CURL *curl = curl_easy_init();
    if (curl == nullptr)
        return false;
    const std::string cookie = "acs_token=" + token;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kCheckTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        tul_log_warning(kTag, "Could not check a token with the controller: %s\n", curl_easy_strerror(code));
        return false;
    }
    // libcurl does not follow redirects unless told to, so a redirect to a login page counts as a
    // refusal too.
    if (status != 200)
        return false;
    std::lock_guard lock(mutex);
    // The map is ordered by digest, so the entry dropped is an arbitrary one, not the oldest. Its
    // token merely needs a new check.
    if (accepted.size() >= kCacheMax)
        accepted.erase(accepted.begin());
    accepted[key] = now + kCacheFor;
    return true;
}

bool guard_middleware(tul_serv_req *req, tul_serv_res *res) {
    // A browser names the page that sends the request: only the console,
    // served from this host (on any port), may send one, from anywhere.
    const std::string origin = header(req, "Origin");
    // Comes before the local test because a browser on this machine also connects locally,
    // whatever page it shows. Requests without an Origin skip it.
    if (!origin.empty() && host_of(origin) != host_of(header(req, "Host"))) {
        tul_log_warning(kTag, "Refused a request sent by a page of another site\n");
        res->status = 403;
        return false;
    }
    if (tul_serv_req_is_local(req))
        return true;
    std::string token;
    const std::string authorization = header(req, "Authorization");
    if (authorization.rfind("Bearer ", 0) == 0) {
        token = authorization.substr(7);
    } else {
        // The console's login cookie comes along with the browser's request.
        tul_str cookie{nullptr, 0};
        tul_type_kv_pair_get_string(&cookie, &req->cookies, "acs_token");
        // The cookie counts only beside an Origin that has just matched the host. With neither
        // kind of token the string stays empty, which token_word refuses, and the answer is 401.
        if (!origin.empty())
            token = std::string(view(cookie));
    }
    if (!guard_token_accepted(token)) {
        tul_log_warning(kTag, "Refused a request from another host without a valid token\n");
        res->status = 401;
        return false;
    }
    return true;
}

bool guard_cors_middleware(tul_serv_req *req, tul_serv_res *res) {
    const std::string origin = header(req, "Origin");
    if (!origin.empty()) {
        // Browsers reject a wildcard origin on requests with credentials, so the origin itself is
        // echoed; Vary keeps caches from reusing the answer for another origin.
        tul_serv_res_add_header(res, tul_str{"Access-Control-Allow-Origin", 27},
                                tul_str{origin.c_str(), static_cast<int32_t>(origin.size())});
        tul_serv_res_add_header(res, tul_str{"Access-Control-Allow-Credentials", 32}, tul_str{"true", 4});
        tul_serv_res_add_header(res, tul_str{"Vary", 4}, tul_str{"Origin", 6});
    }
    return true;
}

} // namespace netman
