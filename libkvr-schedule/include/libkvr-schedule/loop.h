#pragma once

// The schedule event loop: checks the registered schedules once a second at
// local time read as UTC and tells their handlers when one turns on or off.
#include <libkvr-schedule/errors.h>
#include <libkvr-schedule/export.h>
#include <libkvr-schedule/model.h>

#include <stdint.h>

KVRSCH_BEGIN_DECLS

#define KVRSCH_MAX_HANDLERS 8

// Runs on a short-lived thread of its own, once per change of the schedule.
typedef void (*kvrsch_schedule_handler)(const kvrsch_schedule *schedule, uint8_t active, void *user_data);

KVRSCH_API int kvrsch_schedule_loop_start(void);
KVRSCH_API int kvrsch_schedule_loop_stop(void);

// The schedule must stay valid while it is registered.
KVRSCH_API int kvrsch_schedule_register_handler(kvrsch_schedule *schedule, kvrsch_schedule_handler handler,
                                                void *user_data);
// Matches schedules by key and keeps a copy of its own.
KVRSCH_API int kvrsch_schedule_register_handler_cpy(const kvrsch_schedule *schedule, kvrsch_schedule_handler handler,
                                                    void *user_data);
KVRSCH_API int kvrsch_schedule_unregister_handler(void);

// Held while a caller changes schedules it registered without copy.
KVRSCH_API int kvrsch_schedule_lock(void);
KVRSCH_API int kvrsch_schedule_unlock(void);

KVRSCH_END_DECLS
