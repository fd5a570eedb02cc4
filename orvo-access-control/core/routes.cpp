#include "routes.h"

// Routes arrive with the HTTP server.
void routes_register() {}
