#pragma once

// Remote I/O modules ("REM") on the field bus: two inputs, two relays and
// reader ports each, addressed by their 24-bit serial. This module tracks
// their heartbeats and online state, mirrors inputs and relays into memdb
// and events, switches relays with feedback to the passage or I/O
// connection that asked, hands their reader codes to the reader drivers and
// serves the REM and field-bus routes.
//
// A port of 16 or more is a REM port: (serial << 4) | n.
#include "hal/hal.h"

#include <json-c/json.h>

#include <cstdint>
#include <string>

constexpr int kRemFirstPort = 16;

// Start-up: initialises the REMs of this module, starts the protocol stack
// on CAN port 1 and the offline check.
bool rem_init_local();
// After a full copy of the database: the REMs of this module again.
bool rem_reinit();
// A REM row inserted anywhere: brought up when it is this module's.
bool rem_init(int64_t id);

// Whether any REM sent a heartbeat within the last 61 s.
bool rem_bus_alive();

// Relay commands. False when nothing could be switched: the bus is down
// (no live REM) or the frame could not be sent.
bool rem_set_relay(uint32_t serial, int relay, bool on);
bool rem_toggle_relay(uint32_t serial, int relay);
bool rem_pulse_relay(uint32_t serial, int relay, bool level, int time_ms);
// An output action (1 set, 2 pulse, 3 toggle) on a REM port.
bool rem_switch_output(int port, int action, bool state, int64_t time_ms);
// Whether an output command for the REM port of module_id could be carried
// out: the REM is configured for that module and online.
bool rem_output_reachable(const char *module_id, int port);

// The owner of a relay command, told when the REM reports the relay: kind
// 1 passage, 2 I/O connection; aux_port and state are the connection's.
bool rem_store_pending_feedback(uint32_t serial, int relay, int kind, int64_t owner, int action,
                                const char *module_id, int aux_port, bool state);

// Forgets the pending command of a relay (its frame never went out).
void rem_drop_pending_feedback(uint32_t serial, int relay);

// Granted or denied at a reader of a REM (board reader type 1 keypad, 2
// badge).
bool rem_reader_feedback(int board_type, uint32_t serial, int reader, bool granted);

// The last known state; false for unknown REMs and other numbers.
bool rem_input_state(uint32_t serial, int input);
bool rem_relay_state(uint32_t serial, int relay);

// Reader drivers on REM ports. Handlers run on the CAN thread under the
// table's lock: once clear returns, no call with the old context is under
// way.
bool rem_register_reader_handler(int board_type, uint32_t serial, int reader, hal_code_handler handler,
                                 void *context);
void rem_clear_reader_handler(int board_type, uint32_t serial, int reader);

// (serial, number) of a port of 16 or more; false below.
bool rem_split_port(int port, uint32_t *serial, int *number);

// What the REMs tell the rest of the daemon; set by the wiring before
// rem_init_local. A null member is skipped.
struct rem_hooks {
    void (*output_event)(int port, bool state);
    void (*input_event)(int port, bool state);
    void (*input_scenarios)(const char *module_id, int port, bool state);
    // The relay feedback to the owner of a command (kind 1 passage, 2 I/O
    // connection), and its module eventing answer.
    void (*owner_done)(int kind, int64_t owner, int action, const char *module_id, int port, bool state);
    // The event log entry of a REM gone online or offline.
    bool (*state_event)(bool online, const std::string &name, uint32_t serial);
};
void rem_set_hooks(const rem_hooks &hooks);

// The clock of heartbeats, the offline check and relay feedback
// (milliseconds, steady); null restores the steady clock. Tests.
using rem_clock_fn = int64_t (*)();
void rem_set_clock(rem_clock_fn now_ms);
// One pass of the offline check (the worker runs it every 10 s).
void rem_offline_check();
// Ends the worker and forgets the bus state (tests).
void rem_stop();

// The REM object as the API serves it; null when it cannot be read.
json_object *rem_read_json(int64_t id);

// The REM family and the field-bus routes; the database-event reactions.
void rem_register_rest_routes();
void rem_register_ws_routes();
void rem_register_events();
