// The relay link to the cloud broker (not built yet).
#include "relay/broker_link.h"

bool broker_link_start(uv_loop_t *, const std::string &, uint16_t) { return true; }

void broker_link_close() {}
