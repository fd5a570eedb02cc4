#pragma once

// What the REST and WebSocket halves of the family share: the failure log
// lines and the guard that keeps exceptions inside a handler.
#include "api_error.h"
#include "entity_family.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace api_family {

// Logs a refused request or a failed operation; true when code is a failure.
inline bool failed(const EntityFamily &f, int code, const char *what) {
    if (code == API_OK)
        return false;
    if (code == API_ERR_MISSING_PARAMETER || code == API_ERR_BAD_PARAMETER)
        tul_log_warning(f.tag, "Refused %s of %s: %s\n", what, f.word, api_error_info(code));
    else
        tul_log_error(f.tag, "Failed to %s %s: %s\n", what, f.word, api_error_info(code));
    return true;
}

// Runs body, which answers an error code; the server calls plain C
// function pointers, so nothing may escape.
template <typename Body> int guarded(const EntityFamily &f, const char *what, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        tul_log_error(f.tag, "No memory for %s of %s (%d): %s\n", what, f.word, ENOMEM, std::strerror(ENOMEM));
    } catch (...) {
        tul_log_error(f.tag, "Failed to %s %s\n", what, f.word);
    }
    return API_ERR_SYSTEM;
}

} // namespace api_family
