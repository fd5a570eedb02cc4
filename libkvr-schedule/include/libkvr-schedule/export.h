#pragma once

// Symbols of the schedule library that other programs may call.
#include <stdbool.h>

#define KVRSCH_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KVRSCH_BEGIN_DECLS extern "C" {
#define KVRSCH_END_DECLS }
#else
#define KVRSCH_BEGIN_DECLS
#define KVRSCH_END_DECLS
#endif
