#pragma once

// The REST interface of local programs: this host's name, host look-ups and
// service discovery.

#include "datagram/datagram.h"

class Discovery;

// Start-up step: registers the three routes on the server.
void routes_register(Discovery &discovery, const LocalHost &local);
