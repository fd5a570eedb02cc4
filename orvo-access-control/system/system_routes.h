#pragma once

// The system endpoints: counts and versions, backup and restore, the manual
// update and its settings, the SD card, restarts, date, time and time zone.
#include <cstdint>
#include <string>

// What the endpoints need of the parts above and beside them.
struct system_hooks {
    std::string (*local_module_id)() = nullptr;
    const char *(*firmware_key)() = nullptr; // PEM text
    const char *(*device_type)() = nullptr;  // the board type, 8 characters
    bool (*controller_count)(int *count) = nullptr;
    bool (*schedules_reload)() = nullptr;
    // Every module-id column to this id (a restore on a module of its own).
    bool (*adopt_module_ids)(const std::string &module_id) = nullptr;
    void (*restore_started)() = nullptr;
    void (*send_timezone)(const char *timezone, const char *zonename) = nullptr;
    void (*send_datetime)(int64_t seconds) = nullptr;
    void (*restart_board)() = nullptr;
    void (*restart_daemon)() = nullptr;
};

struct system_settings {
    std::string ota_state_file;
    std::string ota_version_file;
};

void system_set_hooks(const system_hooks &hooks);
void system_set_settings(const system_settings &settings);

// The routes of the route catalogue under /apiv1/system (but the first
// install), /apiv1/ota/config and /apiv1/datetime.
void system_register_routes();
// The delay before a restart requested over REST; tests shorten it.
void system_set_restart_delay_ms(int64_t ms);
