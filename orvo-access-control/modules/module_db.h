#pragma once

// What the database holds about a module: its last update heartbeat, the
// configured objects wired to its ports, and moving them all to another
// module.
#include <cstdint>
#include <string>
#include <vector>

struct ModuleOtaState {
    std::int64_t current_version = 0;
    std::int32_t ota_state = 0;
    std::int64_t target_version = 0;
    std::int64_t steps = 0;
};

// Port kinds of a module, in the order of its connection lists.
enum module_port_kind : int {
    MODULE_PORT_RELAY = 0,
    MODULE_PORT_INPUT = 1,
    MODULE_PORT_SERIAL = 2,
    MODULE_PORT_CAN = 3,
    MODULE_PORT_WIEGAND = 4,
    MODULE_PORT_M40 = 5,
    MODULE_PORT_M50 = 6,
};

struct ModuleDevice {
    std::string type; // "passage", "io_connection" or "reader"
    int ctype = 0;    // module_port_kind
    std::int32_t conn = 0;
    std::int64_t id = 0;
    std::string name;
};

// All zeros for a module that sent no heartbeat yet. False (logged) when
// the table cannot be read.
bool module_db_ota_state(const std::string &module_id, ModuleOtaState &out);

// Every passage port, I/O connection and port-bound reader naming the
// module, passages first. False (logged) on a read failure.
bool module_db_devices(const std::string &module_id, std::vector<ModuleDevice> &out);

// Every module-id column holding old_id gets new_id, in one transaction.
bool module_db_replace(const std::string &old_id, const std::string &new_id);

// Gives every module-id column of every object this module's id: a backup
// restored on a module of its own.
bool module_db_adopt_all(const std::string &module_id);
