#include "olep.h"

// Module eventing arrives with the MQTT client and the group messaging daemon.
bool olep_start() { return true; }

void olep_learn_remote_io_states() {}
