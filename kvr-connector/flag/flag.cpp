#include "flag/flag.h"

#include <libnimbra-api/device.h>

#include <cstdio>
#include <cstring>

namespace connector {

int flag_set(const char *program, const char *value) {
    const bool enable = std::strcmp(value, "true") == 0;
    if (!enable && std::strcmp(value, "false") != 0) {
        std::fprintf(stderr, "Usage: %s <configfile>\n or %s setnbflag true/false\n", program, program);
        return 1;
    }
    if (!nb_device_set_nimbra_active(enable)) {
        std::printf("Could not set the Nimbra connection flag to %s\n\n", value);
        return 1;
    }
    std::printf("Nimbra connection flag is %s\n\n", enable ? "enabled" : "disabled");
    return 0;
}

} // namespace connector
