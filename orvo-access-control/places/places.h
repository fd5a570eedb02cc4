#pragma once

// Zones, schedules, cameras and counters over REST and WebSocket.

// The standard families, then the further REST routes, then the WebSocket
// families, in catalogue order.
void places_register_routes();

// Broadcasts of zone and counter rows changed anywhere in the cluster.
void places_register_events();
