#include "error_state.h"

#include <cstdarg>
#include <cstdio>

__thread int32_t nb_error_code = 0;
__thread char nb_error_message[512] = "";

namespace nb {

bool succeed() {
    nb_error_code = NB_ERROR_NONE;
    nb_error_message[0] = '\0';
    return true;
}

bool fail(int32_t code, const char *format, ...) {
    nb_error_code = code;
    va_list args;
    va_start(args, format);
    // Longer texts are cut to 511 characters and still terminated.
    std::vsnprintf(nb_error_message, sizeof nb_error_message, format, args);
    va_end(args);
    return false;
}

} // namespace nb
