#pragma once

// The credential check of a login: 100 (the only role) when the name and
// password are accepted, below 0 otherwise (-2: absent or not looked up,
// -1: refused).
inline constexpr int kAuthRole = 100;

int auth_check_credentials(const char *username, const char *password);
