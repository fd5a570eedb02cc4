#pragma once

// Brings up the remote I/O modules of this module.
bool rem_init_local();
