#pragma once

// Access to the operator interface: login tokens, the "auth" guard in front
// of every request, the first user and the first-install state.
#include "dblink/members.h"

#include <string>

// REST routes of authentication and first install, in catalogue order.
void auth_register_routes();
// The guard; added after all routes.
void auth_register_middleware();

// The program that sets the root account's password (found on PATH).
// Default: $ORVO_PASSWD_PROGRAM, else "passwd".
void auth_set_password_program(const std::string &program);
const std::string &auth_password_program();

// The file whose presence means that the set-up wizard is complete.
// Default: $ORVO_FIRST_INSTALL_MARKER, else "/etc/orvo-first-install".
void auth_set_first_install_marker(const std::string &path);
const std::string &auth_first_install_marker();

// For tests: where the cluster member list comes from (null restores the
// database daemon's list).
#include "dblink/members.h"
void auth_set_member_status_source(members_status_fn source);
