#pragma once

// The installation secret: made once for the whole cluster, kept in the
// replicated database so that every module checks user QR codes alike.
// Nothing of the API reads it.
#include <string>

// The stored secret; "" when there is none yet.
bool db_install_secret_get(std::string &secret);
// Stores secret unless one exists already (the first one stays).
bool db_install_secret_create(const std::string &secret);
