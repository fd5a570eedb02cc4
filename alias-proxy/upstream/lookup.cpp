#include "lookup.h"

#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <strings.h>

namespace aliasproxy {
namespace {

constexpr const char *kTag = "DATABASE";
constexpr std::size_t kMaxAnswer = 64 * 1024;
constexpr long kLookupTimeoutMs = 5000;

std::string lookup_url;

size_t collect(char *data, size_t size, size_t count, void *user) {
    auto *buffer = static_cast<std::string *>(user);
    const size_t n = size * count;
    if (buffer->size() + n > kMaxAnswer)
        return 0; // a lookup answer is a few hundred bytes
    buffer->append(data, n);
    return n;
}

} // namespace

void lookup_set_url(const std::string &url) {
    lookup_url = url;
    tul_log_info(kTag, "Alias lookup URL set to '%s'\n", url.c_str());
}

bool upstream_url_allowed(const std::string &url) {
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

std::string redacted_url(const std::string &url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const auto host_end = url.find_first_of("/?#", scheme + 3);
    const auto at = url.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
    if (at == std::string::npos || at < scheme)
        return url;
    return url.substr(0, scheme + 3) + "***@" + url.substr(at + 1);
}

bool lookup_parse_answer(const std::string &body, long status, Upstream &out) {
    tul::JsonPtr answer(json_tokener_parse(body.c_str()));
    if (!answer) {
        tul_log_error(kTag, "The backend answered with invalid JSON data\n");
        return false;
    }
    if (status != 200) {
        tul_log_error(kTag, "The backend could not return alias information, response code %ld\n", status);
        return false;
    }
    int64_t auth = 0;
    if (!tul::json::read_text(answer.get(), "alias", out.alias) || !tul::json::read_text(answer.get(), "url", out.url) ||
        !tul::json::read_int64(answer.get(), "auth", auth) ||
        !tul::json::read_text(answer.get(), "username", out.username) ||
        !tul::json::read_text(answer.get(), "password", out.password)) {
        tul_log_error(kTag, "Missing parameter in upstream connection object\n");
        return false;
    }
    if (auth >= 4) {
        tul_log_error(kTag, "Invalid stream authentication method in upstream connection object\n");
        return false;
    }
    out.auth = auth < 0 ? kAuthNone : static_cast<int>(auth);
    // A camera URL of another scheme (file://, ftp://, ...) would let a
    // camera entry read this machine's files or reach other services.
    if (!upstream_url_allowed(out.url)) {
        tul_log_error(kTag, "Refusing the upstream URL of alias '%s': only http and https are proxied\n",
                      out.alias.c_str());
        return false;
    }
    return true;
}

bool lookup_alias(const std::string &alias, Upstream &out) {
    try {
        tul::JsonPtr request(json_object_new_object());
        json_object_object_add(request.get(), "alias",
                               json_object_new_string_len(alias.data(), static_cast<int>(alias.size())));
        const std::string fields = json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN);
        CURL *curl = curl_easy_init();
        if (curl == nullptr) {
            tul_log_error(kTag, "The CURL library could not be initialized\n");
            return false;
        }
        std::string answer;
        char error[CURL_ERROR_SIZE] = {};
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
        bool ok = true;
        if (curl_easy_setopt(curl, CURLOPT_URL, lookup_url.c_str()) != CURLE_OK) {
            tul_log_error(kTag, "Option CURLOPT_URL could not be set to '%s'\n", lookup_url.c_str());
            ok = false;
        }
        if (ok && curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error) != CURLE_OK) {
            tul_log_error(kTag, "Option CURLOPT_ERRORBUFFER could not be set.\n");
            ok = false;
        }
        if (ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) != CURLE_OK) {
            tul_log_error(kTag, "Could not disable curl signals\n");
            ok = false;
        }
        if (ok && (curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect) != CURLE_OK ||
                   curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer) != CURLE_OK)) {
            tul_log_error(kTag, "Option CURLOPT_WRITEFUNCTION could not be set\n");
            ok = false;
        }
        if (ok && curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST") != CURLE_OK) {
            tul_log_error(kTag, "Option CURLOPT_CUSTOMREQUEST could not be set\n");
            ok = false;
        }
        if (ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fields.c_str()) != CURLE_OK) {
            tul_log_error(kTag, "Option CURLOPT_POSTFIELDS could not be set\n");
            ok = false;
        }
        if (ok) {
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kLookupTimeoutMs);
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        }
        long status = 0;
        if (ok) {
            const CURLcode code = curl_easy_perform(curl);
            if (code != CURLE_OK) {
                tul_log_error(kTag, "CURL could not POST from to backend: (err: #%d) %s\n", code, error);
                ok = false;
            } else {
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            }
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return ok && lookup_parse_answer(answer, status, out);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the upstream connection alias (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
}

} // namespace aliasproxy
