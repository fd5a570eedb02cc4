#pragma once

// The credential check of a login: 100 (the only role) when the name and
// password are accepted, below 0 otherwise (-2: absent or not looked up,
// -1: refused).
inline constexpr int kAuthRole = 100;

int auth_check_credentials(const char *username, const char *password);

// Whether the module's link to the cloud is up; only then is the cloud
// account service asked first. Null (the default): every login is checked
// against the local users only.
using auth_cloud_link_fn = bool (*)();
void auth_set_cloud_link_check(auth_cloud_link_fn check);
