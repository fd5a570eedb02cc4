#include "service/ota_service.h"

#include <libnimbra-api/error.h>
#include <libnimbra-api/network.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace otad {
namespace {

constexpr const char *kTag = "OTA-NETWORK";
constexpr const char *kUserAgent = "kvr-ota-daemon/1.0";
constexpr size_t kMaxAnswerBytes = 64 * 1024;
constexpr long kCheckTimeoutMs = 30000;
constexpr long kRemoteConfigTimeoutMs = 1000;
// A package may be large on a slow link; below 1 KiB/s for a minute it is
// given up.
constexpr long kDownloadTimeoutMs = 60L * 60 * 1000;

struct EasyCleanup {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
struct SlistFree {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

struct Collected {
    std::string body;
    bool too_long = false;
};

size_t collect(char *data, size_t size, size_t count, void *user) {
    auto *out = static_cast<Collected *>(user);
    const size_t n = size * count;
    if (out->body.size() + n > kMaxAnswerBytes) {
        out->too_long = true;
        return 0;
    }
    out->body.append(data, n);
    return n;
}

struct FileSink {
    int fd = -1;
    int64_t written = 0;
    int64_t limit = 0;
    bool too_long = false;
};

size_t to_file(char *data, size_t size, size_t count, void *user) {
    auto *sink = static_cast<FileSink *>(user);
    const size_t n = size * count;
    if (sink->written + static_cast<int64_t>(n) > sink->limit) {
        sink->too_long = true;
        return 0;
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        done += static_cast<size_t>(w);
    }
    sink->written += static_cast<int64_t>(n);
    return n;
}

// A handle prepared by libnimbra-api for the OTA host, then given this
// daemon's own settings.
EasyPtr prepare(const Settings &s, const char *path, char *error_buffer, long timeout_ms) {
    nb_network_set_platform(s.ota_server.c_str(), s.ca_bundle_file.empty() ? nullptr : s.ca_bundle_file.c_str());
    EasyPtr curl(curl_easy_init());
    if (!curl || !nb_network_curl_easy_prepare(curl.get(), path, error_buffer)) {
        tul_log_error(kTag, "Could not prepare the request: %s\n", nb_error_message);
        return EasyPtr();
    }
    bool ok = curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
              curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
              curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 10000L)) == CURLE_OK;
    if (s.no_cn_verification)
        ok = ok && curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
    if (s.auth_method == "CERT_CFG") {
        ok = ok && curl_easy_setopt(curl.get(), CURLOPT_SSLCERT, s.client_cert.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl.get(), CURLOPT_SSLKEY, s.client_key.c_str()) == CURLE_OK;
        if (!s.client_key_passwd.empty())
            ok = ok && curl_easy_setopt(curl.get(), CURLOPT_KEYPASSWD, s.client_key_passwd.c_str()) == CURLE_OK;
    }
    if (!ok) {
        tul_log_error(kTag, "Could not set up the request\n");
        return EasyPtr();
    }
    return curl;
}

bool perform(CURL *curl, const char *error_buffer, long *status) {
    *status = 0;
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        tul_log_error(kTag, "%s\n", error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result));
        return false;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    return true;
}

} // namespace

std::optional<CheckAnswer> service_check_update(const Settings &s, const std::string &body) {
    char error_buffer[CURL_ERROR_SIZE] = "";
    EasyPtr curl = prepare(s, "/devapi/ota/checkupdate", error_buffer, kCheckTimeoutMs);
    if (!curl)
        return std::nullopt;
    std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    Collected answer;
    curl_write_callback sink = collect;
    if (!headers || curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str()) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, sink) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer) != CURLE_OK) {
        tul_log_error(kTag, "Could not set up the update check\n");
        return std::nullopt;
    }
    long status = 0;
    if (!perform(curl.get(), error_buffer, &status))
        return std::nullopt;
    if (status != 200) {
        tul_log_error(kTag, "The OTA service answered the update check with %ld\n", status);
        return std::nullopt;
    }
    std::optional<CheckAnswer> parsed = parse_check_answer(answer.body);
    if (!parsed)
        tul_log_error(kTag, "Missing one or more parameters in OTA server response\n");
    return parsed;
}

long service_download(const Settings &s, const std::string &url, const std::string &path) {
    char error_buffer[CURL_ERROR_SIZE] = "";
    EasyPtr curl = prepare(s, "/", error_buffer, kDownloadTimeoutMs);
    if (!curl)
        return 0;
    tul::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        tul_log_error(kTag, "Could not create '%s'\n", path.c_str());
        return 0;
    }
    FileSink sink{fd.get(), 0, s.max_download_bytes, false};
    curl_write_callback write = to_file;
    if (curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.max_download_bytes)) !=
            CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink) != CURLE_OK) {
        tul_log_error(kTag, "Could not set up the download\n");
        return 0;
    }
    long status = 0;
    const bool answered = perform(curl.get(), error_buffer, &status);
    if (sink.too_long)
        tul_log_error(kTag, "The OTA package is larger than %lld bytes\n", static_cast<long long>(s.max_download_bytes));
    if (!answered || sink.too_long || ::fsync(fd.get()) != 0)
        return 0;
    return status;
}

std::optional<RemoteConfig> service_remote_config(const Settings &s) {
    char error_buffer[CURL_ERROR_SIZE] = "";
    EasyPtr curl = prepare(s, "/", error_buffer, kRemoteConfigTimeoutMs);
    if (!curl)
        return std::nullopt;
    Collected answer;
    curl_write_callback sink = collect;
    // The access-control daemon on this machine serves it over plain http.
    if (curl_easy_setopt(curl.get(), CURLOPT_URL, s.remote_config_url.c_str()) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, sink) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer) != CURLE_OK) {
        tul_log_error(kTag, "Could not set up the remote configuration request\n");
        return std::nullopt;
    }
    long status = 0;
    if (!perform(curl.get(), error_buffer, &status))
        return std::nullopt;
    if (status != 200) {
        tul_log_error(kTag, "The remote OTA configuration answered with %ld\n", status);
        return std::nullopt;
    }
    std::optional<RemoteConfig> parsed = parse_remote_config(answer.body);
    if (!parsed)
        tul_log_error(kTag, "The remote OTA configuration is incomplete, keeping the previous one\n");
    return parsed;
}

} // namespace otad
