/*
 * Settles type, id and serial number one by one, taking each from the configuration when its
 * length fits and from the board otherwise, then joins id, type and class into the host name.
 */
#include "identity/local_identity.h"

#include <libnimbra-api/device.h>
#include <libtul/log.h>

namespace {

constexpr const char *kTag = "KVRND";

} // namespace

bool local_identity_resolve(const IdentityOverrides &overrides, LocalHost &host) {
    std::string type = overrides.device_type;
    if (type.size() != 8) {
        char buffer[NB_DEVICE_TYPE_ID_SIZE] = {};
        if (!nb_device_get_type_id(buffer)) {
            tul_log_error(kTag, "Could not read the device's type id\n");
            return false;
        }
        type = buffer;
    }
    std::string id = overrides.device_id;
    if (id.size() != 8) {
        char buffer[NB_DEVICE_ID_SIZE] = {};
        if (!nb_device_get_device_id(buffer)) {
            tul_log_error(kTag, "Could not read the device's id\n");
            return false;
        }
        id = buffer;
    }
    std::string serial = overrides.serialno;
    // The upper limit leaves room for a terminating NUL in a buffer of the board's size.
    if (serial.empty() || serial.size() >= NB_DEVICE_SERIAL_NUMBER_SIZE) {
        char buffer[NB_DEVICE_SERIAL_NUMBER_SIZE] = {};
        if (!nb_device_get_serial_number(buffer)) {
            tul_log_error(kTag, "Could not read the device's serial number\n");
            return false;
        }
        serial = buffer;
    }
    // `host` is filled only after every read has succeeded, so a failure leaves it unchanged. Id
    // "00000001" and type "ABCDEFGH" give the name "00000001.ABCDEFGH.nimbra.local".
    host.device_class = kDeviceClass;
    host.device_type = type;
    host.serialno = serial;
    host.name = id + "." + type + "." + kDeviceClass + ".local";
    return true;
}
