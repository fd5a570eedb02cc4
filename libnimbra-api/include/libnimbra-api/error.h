#pragma once

#include <libnimbra-api/export.h>

#include <stdint.h>

NB_BEGIN_DECLS

// Outcome of the last library call made on the calling thread: 0 and ""
// on success, else one of the codes below and a text. Each thread has its
// own, so that concurrent senders never report each other's failures.
NB_API extern __thread int32_t nb_error_code;
NB_API extern __thread char nb_error_message[512];

NB_END_DECLS

enum {
    NB_ERROR_NONE = 0,
    NB_ERROR_NETWORK = 2,
    NB_ERROR_FLASH_IO = 3,
    NB_ERROR_TOO_LONG = 4,
    NB_ERROR_PLATFORM_ANSWER = 5,
    NB_ERROR_NOT_FOUND = 6,
    NB_ERROR_TEMPLATE = 7,
    NB_ERROR_NO_MEMORY = 8,
};
