#include "settings/identity.h"

#include <libnimbra-api/device.h>
#include <libnimbra-api/error.h>
#include <libtul/log.h>

#include <cstring>

namespace otad {
namespace {

constexpr const char *kTag = "OTA-DEVICE";

template <size_t N> std::optional<std::string> from_flash(bool (*getter)(char *), const char *what) {
    char buffer[N] = {};
    if (!getter(buffer)) {
        tul_log_error(kTag, "Could not read the %s from flash: %s\n", what, nb_error_message);
        return std::nullopt;
    }
    std::string value(buffer);
    explicit_bzero(buffer, sizeof buffer);
    return value;
}

bool has_length(const std::string &value, size_t max, bool exact, const char *what) {
    if (value.empty() || value.size() > max || (exact && value.size() != max)) {
        tul_log_error(kTag, "The configured %s is not valid\n", what);
        return false;
    }
    return true;
}

} // namespace

CheckIdentity::~CheckIdentity() {
    if (!device_key.empty())
        explicit_bzero(device_key.data(), device_key.size());
}

std::optional<CheckIdentity> identity_for_check(const Settings &s) {
    CheckIdentity id;
    if (s.auth_method == "NIMBRA_DEV") {
        auto type = from_flash<NB_DEVICE_TYPE_ID_SIZE>(nb_device_get_type_id, "type id");
        auto device = from_flash<NB_DEVICE_ID_SIZE>(nb_device_get_device_id, "device id");
        auto key = from_flash<NB_DEVICE_KEY_SIZE>(nb_device_get_device_key, "device key");
        if (!type || !device || !key)
            return std::nullopt;
        id.type_id = *type;
        id.device_id = *device;
        id.device_key = std::move(*key);
        return id;
    }
    if (s.auth_method == "NIMBRA_CFG") {
        if (!has_length(s.nb_typeid, 8, true, "nb_typeid") || !has_length(s.nb_devid, 8, true, "nb_devid") ||
            !has_length(s.nb_devkey, 512, false, "nb_devkey"))
            return std::nullopt;
        id.type_id = s.nb_typeid;
        id.device_id = s.nb_devid;
        id.device_key = s.nb_devkey;
        return id;
    }
    if (s.auth_method == "CERT_CFG") {
        if (!has_length(s.cert_typeid, 8, true, "typeid") || s.client_cert.empty() || s.client_key.empty()) {
            tul_log_error(kTag, "The client certificate settings are incomplete\n");
            return std::nullopt;
        }
        id.type_id = s.cert_typeid;
        id.certificate = true;
        return id;
    }
    tul_log_error(kTag, "Unknown authentication method '%s'\n", s.auth_method.c_str());
    return std::nullopt;
}

std::optional<std::string> identity_mac(const Settings &s) {
    if (s.mac_src == "CONFIG")
        return s.device_mac;
    return from_flash<NB_DEVICE_MAC_SIZE>(nb_device_get_mac, "MAC address");
}

std::optional<std::string> identity_device_type(const Settings &s) {
    if (s.device_type_src == "CONFIG")
        return s.device_type;
    return from_flash<NB_DEVICE_TYPE_ID_SIZE>(nb_device_get_type_id, "type id");
}

std::optional<std::string> identity_public_key(const Settings &s) {
    if (s.pubkey_src == "CONFIG")
        return s.ota_pubkey;
    return from_flash<NB_DEVICE_FIRMWARE_KEY_SIZE>(nb_device_get_firmware_key, "firmware key");
}

} // namespace otad
