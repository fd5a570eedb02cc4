#pragma once

// Registers every REST route, then every WebSocket route, then the "auth"
// middleware.
void routes_register();
