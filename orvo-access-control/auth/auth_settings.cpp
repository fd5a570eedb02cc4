// Where authentication finds the system's password program and the
// first-install marker (overridable from the environment for tests).
#include "auth.h"

#include <cstdlib>

namespace {

std::string from_environment(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    // A variable set to an empty text counts as unset.
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string &password_program() {
    static std::string program = from_environment("ORVO_PASSWD_PROGRAM", "passwd");
    return program;
}

std::string &marker() {
    static std::string path = from_environment("ORVO_FIRST_INSTALL_MARKER", "/etc/orvo-first-install");
    return path;
}

} // namespace

void auth_set_password_program(const std::string &program) { password_program() = program; }
const std::string &auth_password_program() { return password_program(); }

void auth_set_first_install_marker(const std::string &path) { marker() = path; }
const std::string &auth_first_install_marker() { return marker(); }
