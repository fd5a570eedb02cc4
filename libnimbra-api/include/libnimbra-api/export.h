#pragma once

// Symbols of the cloud API library that other programs may call.
#include <stdbool.h>

#define NB_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define NB_BEGIN_DECLS extern "C" {
#define NB_END_DECLS }
#else
#define NB_BEGIN_DECLS
#define NB_END_DECLS
#endif
