#pragma once

#include <string>

// Sets the root account's password with the system's password program:
// run directly (no shell), the password written twice to its standard
// input, never on its command line. False (logged) unless it exits with 0.
bool auth_set_root_password(const std::string &password);
