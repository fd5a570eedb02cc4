#pragma once

#include <libnimbra-api/device.h>

#include <json-c/json.h>

// The device's identity as every authenticated request carries it.
namespace nb::identity {

struct Identity {
    char type_id[NB_DEVICE_TYPE_ID_SIZE] = "";
    char device_id[NB_DEVICE_ID_SIZE] = "";
    char device_key[NB_DEVICE_KEY_SIZE] = "";
    Identity() = default;
    Identity(const Identity &) = delete;
    Identity &operator=(const Identity &) = delete;
    ~Identity();
};

// False with the flash error set.
bool read(Identity &identity);

// Adds the three fields to a body object: "type_id", then the device id
// and key under their usual names or the login's "dev_id" and "dev_key".
bool add_to(json_object *body, const Identity &identity, bool login_names);

} // namespace nb::identity
