// The manual update through the REST API: upload, install, discard.
#include "manual_ota.h"

#include "system_paths.h"

#include "api/api_error.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/ota.h>
#include <libtul/system.h>

#include <json-c/json.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr const char *kTag = "OTA";

// Uploads and the start of an install run one at a time; an install runs
// on in its thread and keeps every other step out until it ends.
std::mutex &ota_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::atomic<bool> installing{false};

std::string manual_dir() { return system_path("/tmp/manualota"); }
std::string work_dir() { return manual_dir() + "/data"; }
std::string package_path() { return manual_dir() + "/ota.tar"; }

int64_t member_int(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_int))
        return 0;
    return json_object_get_int64(value);
}

struct InstallJob {
    ManualOtaSettings settings;
    int64_t version;
};

void install_thread(InstallJob job) {
    manual_ota_write_state(job.settings.state_file, job.version, MANUAL_OTA_INSTALLING);
    const bool ok = tul_ota_install(work_dir().c_str(), job.settings.version_file.c_str(),
                                    job.settings.device_type.c_str(), job.version);
    manual_ota_write_state(job.settings.state_file, job.version, ok ? MANUAL_OTA_INSTALLED : MANUAL_OTA_FAILED);
    if (ok)
        tul_log_info(kTag, "Installed software version %lld\n", static_cast<long long>(job.version));
    installing = false;
}

int refuse_while_installing() {
    tul_log_warning(kTag, "An update is being installed\n");
    return API_ERR_NOT_ALLOWED;
}

} // namespace

bool manual_ota_read_state(const std::string &path, int64_t &target_version, int64_t &state) {
    target_version = 0;
    state = 0;
    tul::JsonPtr object(json_object_from_file(path.c_str()));
    if (!object || !json_object_is_type(object.get(), json_type_object))
        return false;
    target_version = member_int(object.get(), "target_version");
    state = member_int(object.get(), "state");
    return true;
}

bool manual_ota_write_state(const std::string &path, int64_t target_version, int64_t state) {
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return false;
    json_object_object_add(object.get(), "target_version", json_object_new_int64(target_version));
    json_object_object_add(object.get(), "state", json_object_new_int64(state));
    const char *text = json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN);
    if (!tul_system_write_file_atomic(path.c_str(), text, std::strlen(text))) {
        tul_log_error(kTag, "Could not write the update state file '%s'\n", path.c_str());
        return false;
    }
    return true;
}

bool manual_ota_installing() { return installing.load(); }

int manual_ota_upload(const ManualOtaSettings &settings, const void *package, size_t size, ManualOtaLoaded &loaded) {
    std::lock_guard lock(ota_mutex());
    if (installing)
        return refuse_while_installing();
    int64_t target = 0, state = 0;
    manual_ota_read_state(settings.state_file, target, state);
    manual_ota_write_state(settings.state_file, target, MANUAL_OTA_NONE);
    const std::string dir = manual_dir();
    if (!tul_system_mkdir(dir.c_str()) ||
        !tul_system_write_binfile(dir.c_str(), "ota.tar", package, size, true)) {
        tul_log_error(kTag, "Could not store the uploaded update package\n");
        return API_ERR_NO_FILE_ACCESS;
    }
    const bool unpacked = tul_ota_unpack(package_path().c_str(), work_dir().c_str());
    tul_system_delete_file(dir.c_str(), "ota.tar");
    if (!unpacked)
        return API_ERR_OTA_UNPACK;
    if (!tul_ota_prepare(work_dir().c_str(), settings.public_key.c_str(), settings.device_type.c_str(),
                         &loaded.version, &loaded.reboot))
        return API_ERR_OTA_SIGNATURE;
    manual_ota_write_state(settings.state_file, loaded.version, MANUAL_OTA_VERIFIED);
    return API_OK;
}

int manual_ota_install(const ManualOtaSettings &settings, int64_t version) {
    std::lock_guard lock(ota_mutex());
    if (installing)
        return refuse_while_installing();
    int64_t target = 0, state = 0;
    manual_ota_read_state(settings.state_file, target, state);
    // Only a package that was verified is installed, never whatever an
    // earlier, failed upload left behind.
    if (state != MANUAL_OTA_VERIFIED) {
        tul_log_warning(kTag, "No verified update package is loaded\n");
        return API_ERR_NOT_ALLOWED;
    }
    if (version != target) {
        tul_log_warning(kTag, "Requested version %lld is not the loaded version %lld\n",
                        static_cast<long long>(version), static_cast<long long>(target));
        return API_ERR_OTA_VERSION;
    }
    installing = true;
    try {
        std::thread(install_thread, InstallJob{settings, version}).detach();
    } catch (const std::exception &) {
        installing = false;
        tul_log_error(kTag, "Could not start the update install\n");
        return API_ERR_SYSTEM;
    }
    return API_OK;
}

int manual_ota_discard(const ManualOtaSettings &settings) {
    std::lock_guard lock(ota_mutex());
    if (installing)
        return refuse_while_installing();
    tul_system_rmall(work_dir().c_str());
    return manual_ota_write_state(settings.state_file, 0, MANUAL_OTA_NONE) ? API_OK : API_ERR_NO_FILE_ACCESS;
}
