#pragma once

// Symbols of the base library that other programs may call.
#include <stdbool.h>

#define TUL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TUL_BEGIN_DECLS extern "C" {
#define TUL_END_DECLS }
#else
#define TUL_BEGIN_DECLS
#define TUL_END_DECLS
#endif
