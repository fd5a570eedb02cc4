#pragma once

// The manual update: a package uploaded through the REST API is unpacked
// and prepared, and installed on request in a thread of its own. The
// update state file ({"target_version", "state"}) says where it stands:
// 0 nothing loaded, 1 loaded and verified, 2 installing, 3 installed,
// 4 installation failed.
#include <cstddef>
#include <cstdint>
#include <string>

enum manual_ota_state {
    MANUAL_OTA_NONE = 0,
    MANUAL_OTA_VERIFIED = 1,
    MANUAL_OTA_INSTALLING = 2,
    MANUAL_OTA_INSTALLED = 3,
    MANUAL_OTA_FAILED = 4,
};

struct ManualOtaSettings {
    std::string state_file;   // ota_state_file
    std::string version_file; // ota_version_file
    std::string public_key;   // PEM text: the module's firmware key
    std::string device_type;  // the board type, 8 characters
};

// 0, or the REST error code of the refusal.
struct ManualOtaLoaded {
    int64_t version = 0;
    bool reboot = false;
};
int manual_ota_upload(const ManualOtaSettings &settings, const void *package, size_t size, ManualOtaLoaded &loaded);
// Starts the install of the verified package of that version.
int manual_ota_install(const ManualOtaSettings &settings, int64_t version);
// Forgets the loaded package.
int manual_ota_discard(const ManualOtaSettings &settings);

// The state file's content; false when it cannot be read (both 0 then).
bool manual_ota_read_state(const std::string &path, int64_t &target_version, int64_t &state);
bool manual_ota_write_state(const std::string &path, int64_t target_version, int64_t state);

// Whether an install thread runs; tests wait on it.
bool manual_ota_installing();
