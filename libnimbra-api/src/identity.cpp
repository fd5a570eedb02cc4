#include "identity.h"

#include "error_state.h"

#include <cstring>

namespace nb::identity {

Identity::~Identity() { explicit_bzero(device_key, sizeof device_key); }

bool read(Identity &identity) {
    return nb_device_get_type_id(identity.type_id) && nb_device_get_device_id(identity.device_id) &&
           nb_device_get_device_key(identity.device_key);
}

bool add_to(json_object *body, const Identity &identity, bool login_names) {
    const struct {
        const char *key;
        const char *value;
    } fields[] = {
        {"type_id", identity.type_id},
        {login_names ? "dev_id" : "device_id", identity.device_id},
        {login_names ? "dev_key" : "device_key", identity.device_key},
    };
    for (const auto &field : fields) {
        json_object *value = json_object_new_string(field.value);
        if (value == nullptr || json_object_object_add(body, field.key, value) != 0) {
            json_object_put(value);
            return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the request body");
        }
    }
    return true;
}

} // namespace nb::identity
