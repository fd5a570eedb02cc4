#pragma once

// The remote I/O modules in the access database, their volatile state and
// the relay commands that wait for the module's report.
#include "db/page_builder.h"
#include "db/statement.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RemRecord {
    std::int64_t id = 0;
    std::string name;
    std::string moduleid;
    std::int32_t port = 1;
    std::int32_t type = 1;
    std::uint32_t serial = 0;
    bool online = false;
    // memdb.rem_state of this module (zero elsewhere).
    bool in1 = false, in2 = false, out1 = false, out2 = false;
    std::int64_t last_heartbeat_time = 0;
    std::int64_t last_heartbeat_value = 0;
};

// The port of I/O or reader n of the module with that serial.
constexpr std::int32_t rem_port(std::uint32_t serial, int n) {
    return static_cast<std::int32_t>((serial << 4) | (static_cast<std::uint32_t>(n) & 0x0F));
}

const DbQueryParts &db_rem_query_parts();

bool db_rem_create(RemRecord &rem);
// A change of serial renumbers the module's I/O in the same transaction.
bool db_rem_update(const RemRecord &rem);
// Unassigns the module's passage I/O, deletes its I/O connections and
// readers, then the row; all in one transaction.
bool db_rem_delete(std::int64_t id);
bool db_rem_delete_list(const std::vector<std::int64_t> &ids);
bool db_rem_get(std::int64_t id, RemRecord &rem);
bool db_rem_get_by_serial(std::uint32_t serial, RemRecord &rem);
bool db_rem_get_all(const DbSink<RemRecord> &sink);
bool db_rem_list_of_module(const std::string &moduleid, const DbSink<RemRecord> &sink);
bool db_rem_search(const std::string &searchstring, const DbSink<RemRecord> &sink);
DbPage db_rem_page(const PageRequest &request, const DbSink<RemRecord> &sink, std::int64_t &page_count);
bool db_rem_set_online(std::int64_t id, bool online);

// memdb.rem_state.
bool db_rem_state_init(std::uint32_t serial, std::int64_t now_s);
bool db_rem_state_heartbeat(std::uint32_t serial, std::int64_t now_s, std::int64_t value);
// which: "in1", "in2", "out1" or "out2".
bool db_rem_state_set(std::uint32_t serial, const char *which, bool state);

// memdb.rem_passage_flag: one pending relay command per (serial, relay).
struct RemPendingFeedback {
    std::int64_t time_ms = 0;
    int object_type = 0; // 1 passage, 2 I/O connection
    std::int64_t object_id = 0;
    int action = 0;
    std::string module_id;
    int aux_port = 0;
    bool state = false;
};
bool db_rem_store_pending(std::uint32_t serial, int relay, const RemPendingFeedback &pending);
// Reads and deletes; false on a database failure, nullopt in found when
// none waits.
bool db_rem_take_pending(std::uint32_t serial, int relay, std::optional<RemPendingFeedback> &found);

// The relays of this REM that activated passages of the module hold on:
// the pulse output's if it is one of the REM's, else the open output's.
bool db_rem_activated_relays(const std::string &moduleid, std::uint32_t serial, std::vector<int> &relays);
