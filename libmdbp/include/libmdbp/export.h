#pragma once

// Symbols of the database client library that other programs may call.
#include <stdbool.h>
#include <stdint.h>

#define MDBP_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define MDBP_BEGIN_DECLS extern "C" {
#define MDBP_END_DECLS }
#else
#define MDBP_BEGIN_DECLS
#define MDBP_END_DECLS
#endif
