#include "hal.h"

#include <libnimbra-api/device.h>
#include <libtul/log.h>

#include <mutex>

namespace {

std::mutex module_id_mutex;
std::string module_id;

} // namespace

// The board itself arrives with the board layer; until then only the
// identity is read, and a module without one runs on as an unnamed module.
bool hal_init() {
    char device_id[NB_DEVICE_ID_SIZE] = {};
    char type_id[NB_DEVICE_TYPE_ID_SIZE] = {};
    if (!nb_device_get_device_id(device_id) || !nb_device_get_type_id(type_id)) {
        tul_log_warning("HAL", "Could not read the device identity, the local module id stays empty\n");
        return true;
    }
    std::lock_guard lock(module_id_mutex);
    module_id = std::string(device_id) + type_id;
    return true;
}

std::string hal_local_module_id() {
    std::lock_guard lock(module_id_mutex);
    return module_id;
}

// Filled in with the board table.
void hal_set_board(const char *local_module_id, const hal_board_ops &) {
    std::lock_guard lock(module_id_mutex);
    module_id = local_module_id;
}
