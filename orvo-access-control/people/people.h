#pragma once

// Users, badges and access groups: their REST and WebSocket routes and the
// reaction to user rows changed anywhere in the cluster.

// REST routes, then WebSocket routes.
void people_register_routes();
// The user JSON of the change broadcasts on "/v1/user"; also makes the
// installation secret of the user QR codes when there is none. Call once
// the database is connected.
void people_register_events();
