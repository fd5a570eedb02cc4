#pragma once

#include <libnimbra-api/error.h>

namespace nb {

// Every exported function ends through one of these, so that a success
// never leaves the text of an earlier failure behind.
bool succeed();
bool fail(int32_t code, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace nb
