// HTTPS requests to the platform with libcurl: one easy handle per request,
// verified TLS, deadlines, no signals, and the answer's body thrown away
// (libcurl would print it to standard output otherwise).
#include <libnimbra-api/network.h>

#include "error_state.h"
#include "settings.h"
#include "transport.h"

#include <libtul/log.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace nb::transport {
namespace {

constexpr const char *kTag = "nimbra-api";
constexpr const char *kUserAgent = "kvr-device/1.0 KVR-nb-api/1.0";

struct EasyCleanup {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

struct MimeFree {
    void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeFree>;

size_t discard_body(char *, size_t size, size_t count, void *) { return size * count; }

template <typename Value> bool set(CURL *curl, CURLoption option, Value value, const char *message) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        return nb::fail(NB_ERROR_NETWORK, "%s", message);
    }
    return true;
}

bool set_headers(CURL *curl, const SlistPtr &headers) {
    return set(curl, CURLOPT_HTTPHEADER, headers.get(), "Option CURLOPT_HTTPHEADER could not be set");
}

bool append_header(SlistPtr &headers, const char *header) {
    curl_slist *grown = curl_slist_append(headers.get(), header);
    if (grown == nullptr) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the request headers");
    }
    (void)headers.release();
    headers.reset(grown);
    return true;
}

// Runs the prepared request; a missing answer is logged and reported, any
// answer gives its status.
bool perform(CURL *curl, const char *error_buffer, long *status) {
    *status = 0;
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        const char *text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
        tul_log_error(kTag, "CURL could not POST send messages request: (err: #%d) %s", static_cast<int>(result), text);
        return nb::fail(NB_ERROR_NETWORK, "CURL could not POST send messages request: (err: #%d) %s",
                        static_cast<int>(result), text);
    }
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status) != CURLE_OK) {
        return nb::fail(NB_ERROR_NETWORK, "Could not read the HTTP status of the answer");
    }
    return nb::succeed();
}

EasyPtr new_handle() {
    init_curl();
    EasyPtr curl(curl_easy_init());
    if (!curl) {
        nb::fail(NB_ERROR_NO_MEMORY, "Could not create a transfer handle");
    }
    return curl;
}

} // namespace

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            tul_log_error(kTag, "Could not initialise libcurl");
        }
    });
}

void wipe(std::string &text) {
    if (!text.empty()) {
        explicit_bzero(text.data(), text.size());
    }
    text.clear();
}

bool post_json(const std::string &path, const std::string &body, BodyUse use, long *status) {
    *status = 0;
    EasyPtr curl = new_handle();
    if (!curl) {
        return false;
    }
    char error_buffer[CURL_ERROR_SIZE] = "";
    SlistPtr headers;
    if (!nb_network_curl_easy_prepare(curl.get(), path.c_str(), error_buffer) ||
        !set(curl.get(), CURLOPT_POST, 1L, "Option CURLOPT_POST could not be set") ||
        !set(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()),
             "Option CURLOPT_POSTFIELDSIZE_LARGE could not be set") ||
        !append_header(headers, "Content-Type: application/json") || !set_headers(curl.get(), headers)) {
        return false;
    }
    if (use == BodyUse::copy) {
        if (!set(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str(), "Option CURLOPT_COPYPOSTFIELDS not be set")) {
            return false;
        }
    } else if (!set(curl.get(), CURLOPT_POSTFIELDS, body.c_str(), "Option CURLOPT_POSTFIELD not be set")) {
        return false;
    }
    return perform(curl.get(), error_buffer, status);
}

bool post_multipart(const std::string &path, const std::string &body, const std::vector<std::string> &files,
                    long *status) {
    *status = 0;
    EasyPtr curl = new_handle();
    if (!curl) {
        return false;
    }
    char error_buffer[CURL_ERROR_SIZE] = "";
    if (!nb_network_curl_easy_prepare(curl.get(), path.c_str(), error_buffer)) {
        return false;
    }
    MimePtr mime(curl_mime_init(curl.get()));
    if (!mime) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the multipart request");
    }
    curl_mimepart *data = curl_mime_addpart(mime.get());
    if (data == nullptr || curl_mime_name(data, "data") != CURLE_OK ||
        curl_mime_data(data, body.data(), body.size()) != CURLE_OK) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the multipart request");
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file_%d", static_cast<int>(i));
        curl_mimepart *part = curl_mime_addpart(mime.get());
        if (part == nullptr || curl_mime_name(part, name) != CURLE_OK) {
            return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the multipart request");
        }
        if (curl_mime_filedata(part, files[i].c_str()) != CURLE_OK) {
            return nb::fail(NB_ERROR_NETWORK, "Could not attach the file '%s'", files[i].c_str());
        }
    }
    SlistPtr headers;
    // No 100-continue round trip: the platform answers the whole body.
    if (!append_header(headers, "Expect:") || !set_headers(curl.get(), headers) ||
        !set(curl.get(), CURLOPT_MIMEPOST, mime.get(), "Option CURLOPT_MIMEPOST could not be set")) {
        return false;
    }
    return perform(curl.get(), error_buffer, status);
}

} // namespace nb::transport

namespace {

template <typename Body> bool guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the platform request");
    }
}

bool check_path(const char *path) {
    if (path == nullptr || path[0] != '/') {
        return nb::fail(NB_ERROR_NETWORK, "The request path must start with '/'");
    }
    return true;
}

} // namespace

bool nb_network_set_platform(const char *host, const char *ca_file) {
    return guarded([&] {
        nb::settings::set_platform(host, ca_file);
        return nb::succeed();
    });
}

bool nb_network_set_timeouts(long connect_ms, long total_ms) {
    nb::settings::set_timeouts(connect_ms, total_ms);
    return nb::succeed();
}

bool nb_network_curl_easy_prepare(CURL *curl, const char *path, char *error_buffer) {
    using nb::transport::discard_body;
    using nb::transport::kUserAgent;
    return guarded([&] {
        if (!check_path(path)) {
            return false;
        }
        nb::transport::init_curl();
        const nb::settings::Platform platform = nb::settings::platform();
        const std::string url = "https://" + platform.host + path;
        auto ok = [&](CURLoption option, auto value, const char *name) {
            if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
                return nb::fail(NB_ERROR_NETWORK, "Option %s could not be set", name);
            }
            return true;
        };
        error_buffer[0] = '\0';
        curl_write_callback discard = discard_body;
        if (!ok(CURLOPT_ERRORBUFFER, error_buffer, "CURLOPT_ERRORBUFFER") ||
            !ok(CURLOPT_URL, url.c_str(), "CURLOPT_URL") ||
            !ok(CURLOPT_PROTOCOLS_STR, "https", "CURLOPT_PROTOCOLS_STR") ||
            !ok(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER") ||
            !ok(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST") ||
            !ok(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "CURLOPT_SSLVERSION") ||
            !ok(CURLOPT_USERAGENT, kUserAgent, "CURLOPT_USERAGENT") ||
            !ok(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL") ||
            !ok(CURLOPT_CONNECTTIMEOUT_MS, platform.connect_timeout_ms, "CURLOPT_CONNECTTIMEOUT_MS") ||
            !ok(CURLOPT_TIMEOUT_MS, platform.total_timeout_ms, "CURLOPT_TIMEOUT_MS") ||
            !ok(CURLOPT_WRITEFUNCTION, discard, "CURLOPT_WRITEFUNCTION") ||
            !ok(CURLOPT_WRITEDATA, static_cast<void *>(nullptr), "CURLOPT_WRITEDATA")) {
            return false;
        }
        if (!platform.ca_file.empty() && !ok(CURLOPT_CAINFO, platform.ca_file.c_str(), "CURLOPT_CAINFO")) {
            return false;
        }
        return nb::succeed();
    });
}

bool nb_network_simple_post(const char *path, const char *body, long *status) {
    long ignored = 0;
    long *out = status != nullptr ? status : &ignored;
    *out = 0;
    return guarded([&] {
        return check_path(path) &&
               nb::transport::post_json(path, body != nullptr ? body : "", nb::transport::BodyUse::borrow, out);
    });
}

bool nb_network_simple_async_post(const char *path, const char *body, nb_network_completion callback,
                                  void *user_data) {
    return guarded([&] {
        if (!check_path(path)) {
            return false;
        }
        nb::transport::Completion completion;
        if (callback != nullptr) {
            completion = [callback, user_data](long status) { callback(status, user_data); };
        }
        return nb::transport::post_json_async(path, body != nullptr ? body : "", std::move(completion));
    });
}

bool nb_network_post_multipart(const char *path, const char *body, const char *const *files, size_t count,
                               long *status) {
    long ignored = 0;
    long *out = status != nullptr ? status : &ignored;
    *out = 0;
    return guarded([&] {
        if (!check_path(path)) {
            return false;
        }
        std::vector<std::string> paths;
        for (size_t i = 0; i < count; ++i) {
            if (files[i] == nullptr) {
                return nb::fail(NB_ERROR_NETWORK, "Attachment %d has no path", static_cast<int>(i));
            }
            paths.emplace_back(files[i]);
        }
        return nb::transport::post_multipart(path, body != nullptr ? body : "", paths, out);
    });
}

bool nb_network_async_drain(long timeout_ms) { return nb::transport::drain(timeout_ms); }
