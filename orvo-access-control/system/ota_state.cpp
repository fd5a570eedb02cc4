// Settles the update state file an update left behind, at start-up.
#include "ota_state.h"

#include <libtul/log.h>
#include <libtul/system.h>
#include <libtul/handles.hpp>

#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr int64_t kStateInstalling = 2;
constexpr int64_t kStateInstalled = 3;

using tul::JsonPtr;

int64_t member_int(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_int))
        return 0;
    return json_object_get_int64(value);
}

} // namespace

bool ota_state_settle(const char *path) {
    int64_t target_version = 0;
    int64_t state = 0;
    JsonPtr old(json_object_from_file(path));
    if (old && json_object_is_type(old.get(), json_type_object) && member_int(old.get(), "state") == kStateInstalling) {
        target_version = member_int(old.get(), "target_version");
        state = kStateInstalled;
    }

    JsonPtr settled(json_object_new_object());
    json_object_object_add(settled.get(), "target_version", json_object_new_int64(target_version));
    json_object_object_add(settled.get(), "state", json_object_new_int64(state));
    const char *text = json_object_to_json_string_ext(settled.get(), JSON_C_TO_STRING_PLAIN);
    if (!tul_system_write_file_atomic(path, text, strlen(text))) {
        tul_log_error("OTA", "Could not write the update state file '%s'\n", path);
        return false;
    }
    return true;
}
