#pragma once

// Every REST route of the daemon, then every WebSocket route.
void api_register_routes();
