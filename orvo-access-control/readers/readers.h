#pragma once

// The reader framework: the drivers of the readers wired to this module,
// their feedback, LEDs, buzzers and armed states, and the last code read at
// every reader of the cluster.
#include "db/records.h"

#include <libtul/serv.h>

#include <cstdint>

// Start-up and after a full copy: starts every reader of this module.
bool readers_init_local();
// Stops every running driver.
bool readers_deinit_all();

// A reader of another module is "started" with success and runs nothing.
bool readers_start(const ReaderRecord &reader);
bool readers_stop(int64_t reader);

// The decision's feedback at a reader of this module.
bool readers_signal_access(const ReaderRecord &reader, bool granted);
// A code that never reached the decision: the feedback of a denied one.
void readers_signal_refused(int64_t reader);
bool readers_set_led(const ReaderRecord &reader, int function, int time_ms, int count);
bool readers_set_buzzer(const ReaderRecord &reader, int function, int time_ms, int count);
bool readers_set_armed(const ReaderRecord &reader, bool armed);

// Every module, every code: the reader's last code into memdb and onto
// "/v1/reader/scan". car_id may be null.
void readers_record_scan(int64_t reader, int type, const char *code, const char *car_id);

// An input connection changed: the readers of this module armed by it
// follow it.
void readers_input_changed(int64_t connection, bool value);

// The reader family, GET .../code/last, the HTTP reader routes.
void readers_register_rest_routes();
void readers_register_ws_routes();
// Database-event reactions of the reader table.
void readers_register_events();

// What the readers ask of other parts of the daemon; a null member answers
// "no veto".
struct readers_hooks {
    // Whether the reader's veto scenarios refuse the code.
    bool (*reader_veto)(int64_t reader, const char *code);
};
void readers_set_hooks(const readers_hooks &hooks);

// Whether a POST to "/apiv1/reader/scan" or "/apiv1/reader/axis/scan" may
// pass without a token: only from the configured address of the reader the
// body names, and only for a reader of the route's type.
bool readers_request_is_from_device(const tul_serv_req &req);

// POST /apiv1/reader/scan and POST /apiv1/reader/axis/scan.
void readers_rest_http_scan(tul_serv_req *req, tul_serv_res *res);
void readers_rest_axis_scan(tul_serv_req *req, tul_serv_res *res);
