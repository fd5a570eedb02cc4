#pragma once

// Applies schedule states to this module's outputs and learns the state of
// the connections that live on other modules.
bool io_connections_init();
