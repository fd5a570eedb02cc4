#pragma once

// The files shared with the access-control daemon: the update IPC file
// ({"state", "current_version", "target_version", "steps"}, read by its
// heartbeat) and the installed-version file.
#include <cstdint>
#include <string>

namespace otad {

enum OtaState : int {
    OTA_INITIALIZING = 0,
    OTA_UP_TO_DATE = 1,
    OTA_AVAILABLE = 2,
    OTA_DOWNLOADING = 3,
    OTA_DOWNLOADED = 4,
    OTA_UNPACKING = 5,
    OTA_UNPACKED = 6,
    OTA_VERIFIING = 7,
    OTA_VERIFIED = 8,
    OTA_INSTALLING = 9,
    OTA_INSTALLED = 10,
    OTA_ERROR = 500,
};

const char *ota_state_name(int state);

struct IpcStatus {
    int state = OTA_INITIALIZING;
    int64_t current_version = 0;
    int64_t target_version = 0;
    int64_t steps = 0;
};

class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}
    // Creates the file when missing (state 0 with the current version);
    // an existing file's values are taken over.
    bool open(int64_t current_version);
    const IpcStatus &status() const { return status_; }
    // Each change rewrites the file as a whole; keys of others stay.
    bool set_state(int state);
    bool set_versions(int64_t current, int64_t target, int64_t steps);
    bool set_current(int64_t current);

private:
    bool write();
    std::string path_;
    IpcStatus status_;
};

// The installed version; a missing or unreadable file is created with 0.
int64_t version_file_read(const std::string &path);

} // namespace otad
