#include "state/state_file.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/ota.h>
#include <libtul/system.h>

#include <json-c/json.h>

#include <cstring>
#include <fstream>

namespace otad {
namespace {

constexpr const char *kTag = "OTA";
constexpr std::streamsize kMaxIpcBytes = 64 * 1024;

tul::JsonPtr read_object(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tul::JsonPtr();
    std::string body(static_cast<size_t>(kMaxIpcBytes) + 1, '\0');
    in.read(body.data(), kMaxIpcBytes + 1);
    body.resize(static_cast<size_t>(in.gcount()));
    if (body.empty() || body.size() > static_cast<size_t>(kMaxIpcBytes))
        return tul::JsonPtr();
    tul::JsonPtr root(json_tokener_parse(body.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return tul::JsonPtr();
    return root;
}

int64_t member_int(json_object *root, const char *key, int64_t fallback) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root, key, &value) || !json_object_is_type(value, json_type_int))
        return fallback;
    return json_object_get_int64(value);
}

} // namespace

const char *ota_state_name(int state) {
    switch (state) {
    case OTA_INITIALIZING: return "INITIALIZING";
    case OTA_UP_TO_DATE: return "UP-TO-DATE";
    case OTA_AVAILABLE: return "AVAILABLE";
    case OTA_DOWNLOADING: return "DOWNLOADING";
    case OTA_DOWNLOADED: return "DOWNLOADED";
    case OTA_UNPACKING: return "UNPACKING";
    case OTA_UNPACKED: return "UNPACKED";
    case OTA_VERIFIING: return "VERIFIING";
    case OTA_VERIFIED: return "VERIFIED";
    case OTA_INSTALLING: return "INSTALLING";
    case OTA_INSTALLED: return "INSTALLED";
    case OTA_ERROR: return "ERROR";
    default: return "UNKNOWN";
    }
}

bool StateFile::open(int64_t current_version) {
    tul::JsonPtr root = read_object(path_);
    if (!root) {
        status_ = IpcStatus{};
        status_.current_version = current_version;
        return write();
    }
    status_.state = static_cast<int>(member_int(root.get(), "state", OTA_INITIALIZING));
    status_.current_version = member_int(root.get(), "current_version", current_version);
    status_.target_version = member_int(root.get(), "target_version", 0);
    status_.steps = member_int(root.get(), "steps", 0);
    return true;
}

bool StateFile::set_state(int state) {
    if (state != status_.state)
        tul_log_info(kTag, "OTA state %s (%d)\n", ota_state_name(state), state);
    status_.state = state;
    return write();
}

bool StateFile::set_versions(int64_t current, int64_t target, int64_t steps) {
    status_.current_version = current;
    status_.target_version = target;
    status_.steps = steps;
    return write();
}

bool StateFile::set_current(int64_t current) {
    status_.current_version = current;
    return write();
}

bool StateFile::write() {
    tul::JsonPtr root = read_object(path_);
    if (!root)
        root.reset(json_object_new_object());
    if (!root)
        return false;
    json_object_object_add(root.get(), "state", json_object_new_int(status_.state));
    json_object_object_add(root.get(), "current_version", json_object_new_int64(status_.current_version));
    json_object_object_add(root.get(), "target_version", json_object_new_int64(status_.target_version));
    json_object_object_add(root.get(), "steps", json_object_new_int64(status_.steps));
    const char *text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
    if (!tul_system_write_file_atomic(path_.c_str(), text, std::strlen(text))) {
        tul_log_error(kTag, "Could not write the OTA state file '%s'\n", path_.c_str());
        return false;
    }
    return true;
}

int64_t version_file_read(const std::string &path) {
    int64_t version = 0;
    if (tul_ota_read_version(path.c_str(), &version))
        return version;
    tul_log_error(kTag, "Could not read the device's current software version\n");
    const char zero[] = "0\n";
    if (!tul_system_write_file_atomic(path.c_str(), zero, sizeof zero - 1))
        tul_log_error(kTag, "Could not create the version file '%s'\n", path.c_str());
    return 0;
}

} // namespace otad
