#pragma once

// The "setnbflag" mode: switches the cloud connection flag in the identity
// flash; the program's exit status.
namespace connector {

int flag_set(const char *program, const char *value);

} // namespace connector
