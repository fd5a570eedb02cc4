#include "platform/requests.h"

#include "log/logger.h"

#include <libnimbra-api/device.h>
#include <libnimbra-api/error.h>
#include <libnimbra-api/network.h>
#include <libtul/handles.hpp>

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstring>
#include <memory>

namespace connector {
namespace {

constexpr const char *kUserAgent = "kvr-device/1.0 KVR-connector/1.0";
constexpr long kTimeoutMs = 60000;
constexpr size_t kMaxAnswer = 64 * 1024;

struct EasyCleanup {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
struct SlistFree {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

size_t collect(char *data, size_t size, size_t count, void *user) {
    auto *out = static_cast<std::string *>(user);
    const size_t n = size * count;
    if (out->size() + n > kMaxAnswer)
        return 0;
    out->append(data, n);
    return n;
}

// GET when body is null, else a JSON POST; the status, 0 when no answer.
long request(const char *path, const std::string *body, std::string *answer) {
    EasyPtr curl(curl_easy_init());
    char error_buffer[CURL_ERROR_SIZE] = "";
    if (!curl || !nb_network_curl_easy_prepare(curl.get(), path, error_buffer)) {
        CLOG_ERROR("Could not prepare the platform request: %s\n", nb_error_message);
        return 0;
    }
    std::string ignored;
    std::unique_ptr<curl_slist, SlistFree> headers;
    curl_write_callback sink = collect;
    bool ok = curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
              curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kTimeoutMs) == CURLE_OK &&
              curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, sink) == CURLE_OK &&
              curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, answer ? answer : &ignored) == CURLE_OK;
    if (body != nullptr) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        ok = ok && headers && curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) ==
                 CURLE_OK &&
             curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str()) == CURLE_OK;
    }
    if (!ok) {
        CLOG_ERROR("Could not set up the platform request\n");
        return 0;
    }
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        CLOG_ERROR("The platform request %s failed: %s\n", path,
                   error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result));
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// {"type_id", "device_id", "device_key"} plus extra; empty when the
// identity cannot be read.
std::string identity_body(const char *extra_key, const std::string *extra_value) {
    char type_id[NB_DEVICE_TYPE_ID_SIZE] = {};
    char device_id[NB_DEVICE_ID_SIZE] = {};
    char device_key[NB_DEVICE_KEY_SIZE] = {};
    if (!nb_device_get_type_id(type_id) || !nb_device_get_device_id(device_id) ||
        !nb_device_get_device_key(device_key)) {
        CLOG_ERROR("Could not read the device identity from flash: %s\n", nb_error_message);
        explicit_bzero(device_key, sizeof device_key);
        return {};
    }
    tul::JsonPtr root(json_object_new_object());
    json_object_object_add(root.get(), "type_id", json_object_new_string(type_id));
    json_object_object_add(root.get(), "device_id", json_object_new_string(device_id));
    json_object_object_add(root.get(), "device_key", json_object_new_string(device_key));
    explicit_bzero(device_key, sizeof device_key);
    if (extra_key != nullptr)
        json_object_object_add(root.get(), extra_key, json_object_new_string(extra_value->c_str()));
    return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
}

void wipe(std::string &text) {
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
}

} // namespace

void platform_setup(const std::string &address, const std::string &ca_file) {
    nb_network_set_platform(address.c_str(), ca_file.empty() ? nullptr : ca_file.c_str());
}

bool platform_hello() { return request("/devapi/hello", nullptr, nullptr) == 200; }

bool platform_register_key(const std::string &public_key) {
    std::string body = identity_body("ssh_key", &public_key);
    if (body.empty())
        return false;
    const long status = request("/devapi/newkey", &body, nullptr);
    wipe(body);
    return status == 201;
}

long platform_connect(std::string &answer) {
    std::string body = identity_body(nullptr, nullptr);
    if (body.empty())
        return 0;
    const long status = request("/devapi/platformconnect", &body, &answer);
    wipe(body);
    return status;
}

} // namespace connector
